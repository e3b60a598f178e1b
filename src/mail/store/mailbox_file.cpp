// Mailbox files: delivery from a queue file, sending, reading, deleting.
#include "mail/store/mailbox_file.h"

#include <cerrno>
#include <functional>
#include <limits>
#include <string_view>

#include "mail/message/mail_message.h"
#include "mail/message/mime_codecs.h"
#include "platform/exception.h"
#include "platform/file_system.h"
#include "platform/stream.h"

namespace tovenmarsh::mail {

// Takes the message part from memory; the Return-Path line and the message are written as two
// pieces. The CRC is taken over those same bytes in the same order. record is filled only after
// WriteNewFile answers, so a raise leaves it unchanged.
void DeliverMessageToMailbox(const TMailFolders& folders, const std::string& reversePath, const std::string& message,
                             resources::TMailDropRec& record, TDurability sync) {
  const std::string returnPath = ReturnPathLine(reversePath);
  const size_t size = returnPath.size() + message.size();
  // The record holds the size as an int, so a total above 2,147,483,647 is refused before anything
  // is written instead of wrapping negative at the cast below.
  if (size > static_cast<size_t>(std::numeric_limits<int>::max())) throw EQueueFile("Message too large for a mailbox");
  platform::TStringStream whole(returnPath + message);
  const int hash = StreamCRC32(whole);
  record.id = WriteNewFile(folders.mail, {returnPath, message}, nullptr, sync);
  record.size = static_cast<int>(size);
  record.hash = hash;
  record.deleted = false;
}

namespace {

// Read buffer size for CopyQueueMessage: memory stays at 64 KiB however large the message.
constexpr size_t kCopyPiece = 64 * 1024;

// Copies the message part of the queue file after returnPath into out, a piece at a time;
// answers the size and the CRC of what was written.
void CopyQueueMessage(const TMailFolders& folders, const std::string& queueName, const std::string& returnPath,
                      const std::function<void(std::string_view)>& out, int& size, int& hash) {
  platform::TFileStream queue(folders.QueueFileName(queueName), platform::fmOpenRead);
  SkipEnvelope(queue);
  // Size minus position after SkipEnvelope is the message part's length, so a file too large is
  // refused before any byte reaches out.
  const int64_t total = static_cast<int64_t>(returnPath.size()) + queue.Size() - queue.Position();
  if (total > std::numeric_limits<int>::max()) throw EQueueFile("Message too large for a mailbox");
  // The CRC runs over the Return-Path line and then over each piece as it is written. For the same
  // bytes this gives the same hash as DeliverMessageToMailbox.
  uint32_t crc = Crc32Update(kCrc32Start, returnPath.data(), returnPath.size());
  out(returnPath);
  std::string piece(kCopyPiece, '\0');
  int64_t written = static_cast<int64_t>(returnPath.size());
  for (size_t n; (n = queue.Read(piece.data(), piece.size())) > 0;) {
    crc = Crc32Update(crc, piece.data(), n);
    out(std::string_view(piece.data(), n));
    written += static_cast<int64_t>(n);
  }
  // Checked again on the bytes actually read, since total came from the size seen before reading.
  if (written > std::numeric_limits<int>::max()) throw EQueueFile("Message too large for a mailbox");
  size = static_cast<int>(written);
  hash = Crc32Value(crc);
}

}  // namespace

// The copy streams into a TNewMailFile, which gets its name only at Finish; a raise from the copy
// skips Finish and leaves record untouched.
void DeliverToMailbox(const TMailFolders& folders, const TQueueRec& entry, resources::TMailDropRec& record,
                      TDurability sync) {
  if (entry.queueFile == nullptr) throw EQueueFile("Queue entry without a queue file");
  TNewMailFile file(folders.mail);
  int size = 0;
  int hash = 0;
  CopyQueueMessage(folders, entry.queueFile->fileName, ReturnPathLine(entry.reversePath),
                   [&file](std::string_view bytes) { file.Write(bytes); }, size, hash);
  record.id = file.Finish(sync);
  record.size = size;
  record.hash = hash;
  record.deleted = false;
}

bool WriteMailboxFileAs(const TMailFolders& folders, const TQueueRec& entry, const std::string& id,
                        resources::TMailDropRec& record, platform::TFileDescriptor& file) {
  if (entry.queueFile == nullptr) throw EQueueFile("Queue entry without a queue file");
  const std::string path = folders.MailFileName(id);
  platform::TFileDescriptor made;
  // kOpenNew makes creation fail when the name is taken: EEXIST answers false with nothing written
  // and record untouched; any other error raises.
  if (const int error = platform::OpenFile(path, platform::kOpenNew, made)) {
    if (error == EEXIST) return false;
    throw platform::EFCreateError("Cannot create file \"" + path + "\". " + platform::FileSystemReason(error));
  }
  int size = 0;
  int hash = 0;
  try {
    CopyQueueMessage(folders, entry.queueFile->fileName, ReturnPathLine(entry.reversePath),
                     [&made, &path](std::string_view bytes) {
                       // WriteAll answers an error code; turning it into EWriteError lets the
                       // catch below remove the partly written file.
                       if (const int error = platform::WriteAll(made.Get(), bytes)) {
                         throw platform::EWriteError("Stream write error on \"" + path + "\": " +
                                                     platform::FileSystemReason(error));
                       }
                     },
                     size, hash);
  } catch (...) {
    // The descriptor is closed before the file is removed, and the removal's own result is ignored
    // so that the first exception is the one rethrown.
    made.Close();
    (void)platform::RemoveFile(path);
    throw;
  }
  // The descriptor passes to the caller only here, so on a raise the caller's file is left as it
  // was.
  file = std::move(made);
  record.id = id;
  record.size = size;
  record.hash = hash;
  record.deleted = false;
  return true;
}

bool DeliverToMailboxAs(const TMailFolders& folders, const TQueueRec& entry, const std::string& id,
                        resources::TMailDropRec& record, bool flushFile) {
  platform::TFileDescriptor file;
  if (!WriteMailboxFileAs(folders, entry, id, record, file)) return false;
  const std::string path = folders.MailFileName(id);
  // On the open descriptor: opening the file again only to flush it costs a lookup each.
  int error = flushFile ? platform::SyncFile(file.Get()) : 0;
  // what names the failing step for the message: a failed flush skips the close and stays "flush";
  // otherwise the close's result decides.
  const char* what = "flush";
  if (error == 0) {
    error = file.Close();
    what = "close";
  }
  if (error != 0) {
    // Closes the descriptor, its result ignored, so the file can be removed after a failed flush
    // or close.
    file.Close();
    (void)platform::RemoveFile(path);
    throw platform::EWriteError(std::string("Cannot ") + what + " \"" + path + "\": " +
                                platform::FileSystemReason(error));
  }
  return true;
}

bool SendMailboxFile(const TMailFolders& folders, const std::string& name, core::TTCPBuffer& buffer) {
  try {
    platform::TFileStream file(folders.MailFileName(name), platform::fmOpenRead);
    // A return of 0 means the file was empty, and the buffer then gets the end-of-data line alone.
    if (buffer.LoadFromStreamStuffed(file) == 0) buffer.AddText(".\r\n");
    return true;
  } catch (const platform::Exception&) {
    return false;
  }
}

// Example: a 100-byte file counts 102 for the CR LF that sending restores; an empty or negative
// size counts 0.
long long MailboxTransferSize(long long fileSize) { return fileSize > 0 ? fileSize + 2 : 0; }

std::string ReadMailboxFile(const TMailFolders& folders, const std::string& name) {
  try {
    platform::TMemoryStream stream;
    stream.LoadFromFile(folders.MailFileName(name));
    return stream.Bytes();
  } catch (const platform::Exception&) {
    // An unreadable file and an empty one both answer an empty string.
    return {};
  }
}

bool DeleteMailboxFile(const TMailFolders& folders, const std::string& name) {
  return platform::RemoveFile(folders.MailFileName(name)) == 0;
}

bool MailboxFileExists(const TMailFolders& folders, const std::string& name) {
  // An empty name answers false before any file-system lookup.
  return !name.empty() && platform::IsRegularFile(folders.MailFileName(name));
}

}  // namespace tovenmarsh::mail
