// Queue files: writing, envelope reading with its checks, sending, deleting and scanning.
#include "mail/store/queue_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "core/log.h"
#include "core/str_utils.h"
#include "mail/message/mail_message.h"
#include "mail/store/side_by_side.h"
#include "mail/store/spare_files.h"
#include "platform/file_system.h"
#include "platform/format.h"

namespace tovenmarsh::mail {

namespace {

// The explicit length 3 keeps the NUL in the set; a view made from the literal alone would stop at
// the NUL.
bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Little-endian: byte i holds bits 8i to 8i+7, so 300 (0x012C) becomes 2C 01 00 00.
void PutLength(char* out, uint32_t n) {
  for (size_t i = 0; i < kEnvelopeLengthSize; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
}

uint32_t GetLength(const char* in) {
  uint32_t n = 0;
  // Each byte goes through unsigned char first, so 0x80 adds 0x80 rather than a sign-extended
  // value where char is signed.
  for (size_t i = 0; i < kEnvelopeLengthSize; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return n;
}

std::string LengthPrefix(size_t n) {
  std::string prefix(kEnvelopeLengthSize, '\0');
  PutLength(prefix.data(), static_cast<uint32_t>(n));
  return prefix;
}

// Splits an envelope text into its CR LF-terminated lines; false when it does not end with
// CR LF or a line holds a lone CR or LF.
bool SplitEnvelopeLines(std::string_view text, std::vector<std::string>& lines, std::string& reason) {
  // An empty text answers true with no lines; ParseQueueFile then rejects it for having fewer than
  // 3.
  lines.clear();
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) {
      reason = "unterminated envelope line";
      return false;
    }
    std::string_view line = text.substr(start, end - start);
    // A lone CR, LF or NUL inside a line fails here; a last line without CR LF fails above as
    // unterminated. Empty lines pass, so an empty reverse path is kept.
    if (HasLineBreakOrNul(line)) {
      reason = "stray line break in envelope";
      return false;
    }
    lines.emplace_back(line);
    start = end + 2;
  }
  return true;
}

// Reads in 16 KiB pieces until Read answers 0, so the whole rest of the stream ends up in memory.
std::string StreamRest(platform::TStream& stream) {
  std::string bytes;
  char piece[16384];
  for (;;) {
    const size_t n = stream.Read(piece, sizeof piece);
    if (n == 0) break;
    bytes.append(piece, n);
  }
  return bytes;
}

}  // namespace

// A function-local static is built once, even when threads race to the first call, so every caller
// in the process shares this one lock.
platform::TCriticalSection& QueueFolderLock() {
  static platform::TCriticalSection lock;
  return lock;
}

// Lines in order: helo, reverse path, account number, then each non-empty recipient line. Example:
// recipients "a@x", "" and "b@y" split at CR LF give two lines, a@x and b@y. A last line without
// CR LF is taken too.
std::string EnvelopeText(std::string_view helo, std::string_view reversePath, std::string_view recipientsText,
                         int accountNo) {
  if (HasLineBreakOrNul(helo) || HasLineBreakOrNul(reversePath)) {
    throw EQueueFile("Envelope field holds a line break or NUL");
  }
  std::string text;
  text.reserve(helo.size() + reversePath.size() + recipientsText.size() + 32);
  text.append(helo).append("\r\n").append(reversePath).append("\r\n").append(std::to_string(accountNo)).append("\r\n");
  size_t start = 0;
  while (start < recipientsText.size()) {
    size_t end = recipientsText.find("\r\n", start);
    if (end == std::string_view::npos) end = recipientsText.size();
    std::string_view line = recipientsText.substr(start, end - start);
    if (HasLineBreakOrNul(line)) throw EQueueFile("Envelope recipient holds a line break or NUL");
    if (!line.empty()) text.append(line).append("\r\n");
    start = end + 2;
  }
  // Checked on the finished text, so every envelope written here passes the reader's
  // kMaxEnvelopeLength check.
  if (text.size() > kMaxEnvelopeLength) throw EQueueFile("Envelope too long");
  return text;
}

void WriteEnvelope(std::string_view helo, std::string_view reversePath, std::string_view recipientsText,
                   platform::TStream& stream, int accountNo) {
  // The text is built before anything is written, so a refused field leaves the stream untouched.
  const std::string text = EnvelopeText(helo, reversePath, recipientsText, accountNo);
  stream.WriteString(LengthPrefix(text.size()));
  stream.WriteString(text);
}

std::string QueueMessageText(const TMailFolders& folders, std::string_view helo, std::string_view reversePath,
                             std::string_view recipientsText, std::string_view receivedLine,
                             std::string_view message, int accountNo) {
  // Built first so that a refused field raises before any file is made. The pieces then follow the
  // layout: length, envelope, Received line, message.
  const std::string text = EnvelopeText(helo, reversePath, recipientsText, accountNo);
  // No queue-folder lock: the file gets its name in one link of a complete, flushed file, so
  // no reader can see it half-written, and link never takes a name in use. Holding the lock
  // over the link and the folder flush that follows made every SMTP connection wait for the
  // others' flushes in turn.
  return WriteNewFile(folders.queue, {LengthPrefix(text.size()), text, receivedLine, message}, nullptr);
}

TQueueFileWriter::TQueueFileWriter(const TMailFolders& folders, std::string_view helo, std::string_view reversePath,
                                   std::string_view recipientsText, std::string_view receivedLine, int accountNo)
    : file_(folders.queue) {
  // The envelope and Received line go out at once; message pieces follow through Write, and the
  // file gets its queue name only at Finish.
  const std::string text = EnvelopeText(helo, reversePath, recipientsText, accountNo);
  file_.Write(LengthPrefix(text.size()));
  file_.Write(text);
  file_.Write(receivedLine);
}

std::string QueueMessageFromBuffer(const TMailFolders& folders, std::string_view helo, std::string_view reversePath,
                                   std::string_view recipientsText, std::string_view receivedLine,
                                   const core::TTCPBuffer& buffer, int accountNo) {
  // The buffer's dot-stuffing and end-of-data line are removed here, giving the form
  // QueueMessageText stores.
  platform::TStringStream unstuffed;
  const_cast<core::TTCPBuffer&>(buffer).SaveToStreamUnstuffed(unstuffed);
  return QueueMessageText(folders, helo, reversePath, recipientsText, receivedLine, unstuffed.DataString(),
                          accountNo);
}

std::string QueueMessageFromStream(const TMailFolders& folders, std::string_view helo, std::string_view reversePath,
                                   std::string_view recipientsText, platform::TStream& stream, int accountNo) {
  // Example: a rest of "Hi" CR LF "." CR LF is stored as "Hi", and the CR LF ending its last line
  // goes too. A rest without that ending is kept as it is.
  std::string rest = StreamRest(stream);
  // A message saved for sending ends with the end-of-data line; queued messages are kept
  // without it (sending adds it again), or it would reach the recipient as a body line.
  if (rest == ".\r\n") {
    rest.clear();
  } else if (rest.size() >= 5 && rest.compare(rest.size() - 5, 5, "\r\n.\r\n") == 0) {
    rest.resize(rest.size() - 5);
  }
  return QueueMessageText(folders, helo, reversePath, recipientsText, {}, rest, accountNo);
}

void SkipEnvelope(platform::TStream& stream) {
  char prefix[kEnvelopeLengthSize];
  // A file shorter than the 4-byte length raises instead of taking a partial prefix as a length.
  if (stream.Read(prefix, sizeof prefix) != sizeof prefix) throw EQueueFile("Queue file too short");
  const uint32_t n = GetLength(prefix);
  if (n > kMaxEnvelopeLength || static_cast<int64_t>(n) > stream.Size() - stream.Position()) {
    throw EQueueFile("Queue file envelope length beyond the file");
  }
  stream.Seek(n, platform::SeekOrigin::Current);
}

bool ParseQueueFile(std::string_view bytes, TEnvelope& envelope, size_t& messageStart, std::string& reason) {
  // Reset first, so a false answer leaves a default envelope.
  envelope = TEnvelope{};
  if (bytes.size() < kEnvelopeLengthSize) {
    reason = "file shorter than its envelope length";
    return false;
  }
  const uint32_t n = GetLength(bytes.data());
  // Subtracting the prefix from the size, known to be at least 4 here, cannot wrap.
  if (n > kMaxEnvelopeLength || n > bytes.size() - kEnvelopeLengthSize) {
    reason = platform::Format("envelope length %u beyond the file size %zu", n, bytes.size());
    return false;
  }
  std::vector<std::string> lines;
  if (!SplitEnvelopeLines(bytes.substr(kEnvelopeLengthSize, n), lines, reason)) return false;
  if (lines.size() < 3) {
    reason = "envelope has fewer than 3 lines";
    return false;
  }
  envelope.helo = lines[0];
  envelope.reversePath = lines[1];
  envelope.accountNo = core::TextToInt(lines[2]);
  // Recipients start at the fourth line and may be none; an envelope of exactly three lines
  // parses.
  envelope.recipients.assign(lines.begin() + 3, lines.end());
  messageStart = kEnvelopeLengthSize + n;
  return true;
}

TEnvelopeStatus ReadEnvelope(const TMailFolders& folders, const std::string& name, TEnvelope& envelope) {
  // The lock is held over the whole read, and the deleting and moving functions take the same
  // lock, so the file cannot go away midway.
  std::lock_guard<platform::TCriticalSection> guard(QueueFolderLock());
  const std::string path = folders.QueueFileName(name);
  std::string head;
  try {
    platform::TFileStream file(path, platform::fmOpenRead);
    const int64_t size = file.Size();
    char prefix[kEnvelopeLengthSize];
    // A file under 4 bytes, or a short read, leaves head empty, which ParseQueueFile answers as
    // too short.
    if (size >= static_cast<int64_t>(kEnvelopeLengthSize) && file.Read(prefix, sizeof prefix) == sizeof prefix) {
      const uint32_t n = GetLength(prefix);
      head.assign(prefix, sizeof prefix);
      if (n <= kMaxEnvelopeLength && static_cast<int64_t>(n) <= size - static_cast<int64_t>(kEnvelopeLengthSize)) {
        std::string text(n, '\0');
        // A short read drops the text, leaving only the prefix, which then fails the length check
        // in ParseQueueFile.
        if (file.Read(text.data(), n) != n) text.clear();
        head += text;
      }
    } else {
      head.clear();
    }
  } catch (const platform::Exception& e) {
    // The failed open is told apart afterwards: a path no longer there is Missing, anything else
    // is logged and left for a later try.
    if (!platform::PathExists(path)) return TEnvelopeStatus::Missing;
    core::LogErrorText(platform::Format("Queue file %s cannot be read: %s", name.c_str(), e.Message().c_str()));
    return TEnvelopeStatus::Unreadable;
  }
  size_t messageStart = 0;
  std::string reason;
  // head holds the envelope only when its length fitted the file; otherwise just the length,
  // which ParseQueueFile then finds beyond the bytes it was given.
  if (!ParseQueueFile(head, envelope, messageStart, reason)) {
    MoveQueueFileAside(folders, name, reason);
    return TEnvelopeStatus::Bad;
  }
  return TEnvelopeStatus::Ok;
}

bool ReadEnvelope(const TMailFolders& folders, const std::string& name, std::string& helo, std::string& reversePath,
                  std::vector<std::string>& recipients, int& accountNo) {
  TEnvelope envelope;
  // On any status but Ok the out parameters are left untouched; recipients are appended to, not
  // replaced.
  if (ReadEnvelope(folders, name, envelope) != TEnvelopeStatus::Ok) return false;
  helo = envelope.helo;
  reversePath = envelope.reversePath;
  accountNo = envelope.accountNo;
  recipients.insert(recipients.end(), envelope.recipients.begin(), envelope.recipients.end());
  return true;
}

std::string ReadQueueMessage(const TMailFolders& folders, const std::string& name) {
  // Takes no queue-folder lock; a missing file or a bad length raises.
  platform::TFileStream file(folders.QueueFileName(name), platform::fmOpenRead);
  SkipEnvelope(file);
  return StreamRest(file);
}

std::string ReadQueueMessageHead(const TMailFolders& folders, const std::string& name, size_t limit) {
  platform::TFileStream file(folders.QueueFileName(name), platform::fmOpenRead);
  SkipEnvelope(file);
  const int64_t rest = file.Size() - file.Position();
  // Sized to the smaller of the rest and limit, then cut to what Read actually answered.
  std::string head(static_cast<size_t>(std::min<int64_t>(rest, static_cast<int64_t>(limit))), '\0');
  head.resize(file.Read(head.data(), head.size()));
  return head;
}

TPieceSend SendStreamInPieces(platform::TStream& stream, core::TTCPBuffer& buffer,
                              const std::function<bool()>& flush) {
  // A message shorter than a piece leaves in one send with the reply line before it, and a
  // longer one never sits in memory whole.
  core::TDotStuffing state;
  int64_t total = 0;
  for (;;) {
    size_t n = 0;
    try {
      // state carries the stuffing position from one piece to the next, so a line split across two
      // pieces is stuffed as one.
      n = buffer.ReadStuffed(stream, kSendPiece, state);
    } catch (const platform::Exception&) {
      return TPieceSend::Unreadable;
    }
    if (n == 0) break;
    total += static_cast<int64_t>(n);
    // Flushing only at kSendPiece or more keeps a short message for the single flush at the end.
    if (buffer.Length() >= kSendPiece && !flush()) return TPieceSend::Unsent;
  }
  // An empty rest gets the end-of-data line alone; otherwise CR LF comes first, restoring the line
  // end dropped when the message was stored. Example: a 100-byte message leaves in one flush.
  buffer.AddText(total == 0 ? ".\r\n" : "\r\n.\r\n");
  return flush() ? TPieceSend::Sent : TPieceSend::Unsent;
}

TPieceSend SendQueueFileInPieces(const TMailFolders& folders, const std::string& name, core::TTCPBuffer& buffer,
                                 const std::function<bool()>& flush) {
  // A pointer lets the stream be opened inside the locked block and used after the lock is
  // released.
  std::unique_ptr<platform::TFileStream> file;
  try {
    std::lock_guard<platform::TCriticalSection> guard(QueueFolderLock());
    file = std::make_unique<platform::TFileStream>(folders.QueueFileName(name), platform::fmOpenRead);
    SkipEnvelope(*file);
  } catch (const platform::Exception& e) {
    core::LogErrorText(platform::Format("Queue file %s cannot be sent: %s", name.c_str(), e.Message().c_str()));
    return TPieceSend::Unreadable;
  }
  // Sent outside the lock, so deleting and other senders do not wait on the network.
  const TPieceSend sent = SendStreamInPieces(*file, buffer, flush);
  if (sent == TPieceSend::Unreadable) {
    core::LogErrorText(platform::Format("Queue file %s could not be read to its end", name.c_str()));
  }
  return sent;
}

bool SendQueueFile(const TMailFolders& folders, const std::string& name, core::TTCPBuffer& buffer) {
  // Unlike the piece form, the lock is held while the whole message is loaded into buffer.
  std::lock_guard<platform::TCriticalSection> guard(QueueFolderLock());
  try {
    platform::TFileStream file(folders.QueueFileName(name), platform::fmOpenRead);
    SkipEnvelope(file);
    if (buffer.LoadFromStreamStuffed(file) == 0) buffer.AddText(".\r\n");
    return true;
  } catch (const platform::Exception& e) {
    core::LogErrorText(platform::Format("Queue file %s cannot be sent: %s", name.c_str(), e.Message().c_str()));
    return false;
  }
}

bool DeleteQueueFile(const TMailFolders& folders, const std::string& name) {
  std::lock_guard<platform::TCriticalSection> guard(QueueFolderLock());
  return platform::RemoveFile(folders.QueueFileName(name)) == 0;
}

std::vector<bool> DeleteQueueFiles(const TMailFolders& folders, const std::vector<std::string>& names,
                                   const std::function<void(size_t)>& afterEach) {
  std::vector<char> gone(names.size(), 0);  // not vector<bool>: tasks write neighbouring entries
  // One lock for the whole batch rather than one per file.
  std::lock_guard<platform::TCriticalSection> guard(QueueFolderLock());
  const std::string spares = folders.queue + kSpareSubfolder;
  RunSideBySide(names.size(), [&](size_t i) {
    // Each task writes only its own slot, and afterEach runs in that task right after its file is
    // gone.
    gone[i] = RetireFile(folders.QueueFileName(names[i]), spares, TSpareBytes::Kept);
    if (gone[i] && afterEach) afterEach(i);
  });
  return std::vector<bool>(gone.begin(), gone.end());
}

bool MoveQueueFileAside(const TMailFolders& folders, const std::string& name, const std::string& reason) {
  std::lock_guard<platform::TCriticalSection> guard(QueueFolderLock());
  bool moved = false;
  try {
    EnsureFolder(folders.BadQueueFolder());
    // The name is appended straight to BadQueueFolder(), so the file keeps its name in the bad
    // folder.
    moved = platform::RenamePath(folders.QueueFileName(name), folders.BadQueueFolder() + name) == 0;
  } catch (const platform::Exception&) {
    // An EnsureFolder failure counts as not moved; the log line below is written either way.
    moved = false;
  }
  core::LogErrorText(platform::Format("Queue file %s %s: %s", name.c_str(),
                                      moved ? "moved to the bad queue folder" : "could not be moved aside",
                                      reason.c_str()));
  return moved;
}

bool ScanQueueFolder(const TMailFolders& folders, std::vector<std::string>& names) {
  std::vector<std::string> found;
  // A listing error with nothing found answers false; if some names came back they are still
  // taken.
  if (platform::ListRegularFiles(folders.queue, true, found) != 0 && found.empty()) return false;
  std::unordered_set<std::string> known(names.begin(), names.end());
  const size_t before = names.size();
  bool any = false;
  for (const std::string& name : found) {
    // Names starting with a dot are passed over and do not count toward the answer.
    if (name[0] == '.') continue;
    any = true;
    // known also takes the names added in this loop, so a name listed twice is added once.
    if (known.insert(name).second) names.push_back(name);
  }
  // Names begin with the day and time, so this takes new files up oldest first.
  std::sort(names.begin() + static_cast<std::ptrdiff_t>(before), names.end());
  return any;
}

}  // namespace tovenmarsh::mail
