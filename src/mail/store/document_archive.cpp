// Archiving queued messages as documents.
#include "mail/store/document_archive.h"

#include "core/log.h"
#include "mail/message/encoded_words.h"
#include "mail/message/mail_address.h"
#include "mail/message/mail_message.h"
#include "mail/message/message_text.h"
#include "mail/message/mime_types.h"
#include "mail/store/queue_file.h"
#include "platform/format.h"
#include "platform/stream.h"
#include "resources/table_defs.h"

namespace tovenmarsh::mail {

namespace {

// A display name as words only: what would end or nest a comment, split an address list, open a
// quote or look like an address's brackets is a blank, and runs of blanks are one.
std::string NameWords(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const bool blank = c == '(' || c == ')' || c == '\\' || c == ',' || c == '"' || c == ';' || c == '<' || c == '>' ||
                       static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == 0x7F;
    if (blank) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The first words of name that fit in room characters ("" when not even the first does).
std::string NameStart(const std::string& name, size_t room) {
  if (name.size() <= room) return name;
  const size_t blank = name.rfind(' ', room);
  return blank == std::string::npos ? std::string() : name.substr(0, blank);
}

size_t ColumnWidth(int position) {
  const resources::TAppTableDef* table = resources::TableDefForPool(resources::piDocument);
  return static_cast<size_t>(table->fields[static_cast<size_t>(position)].size);
}

}  // namespace

TAddressField AddressFieldText(std::string_view header, size_t width) {
  struct TEntry {
    std::string address;
    std::string name;
  };
  std::vector<TEntry> entries;
  // The addresses are read before any encoded word is decoded: a decoded display name may hold
  // a "," or a "<" of its own ("=?utf-8?q?Lee=2C_Ann?= <ann@x>").
  for (const TMailboxAddress& parsed : ParseAddressList(header)) {
    if (parsed.address.empty()) continue;
    entries.push_back({DecodeHeaderText(parsed.address), NameWords(DecodeHeaderText(parsed.displayName))});
  }
  TAddressField field;
  field.addresses = entries.size();
  if (entries.empty()) {
    field.text = DecodeHeaderText(header);
    if (field.text.size() > width) {
      field.text.resize(width);
      field.namesShortened = true;
    }
    return field;
  }
  size_t used = 0;
  for (const TEntry& entry : entries) {
    const size_t cost = entry.address.size() + (field.addressesKept == 0 ? 0 : 1);
    if (used + cost > width) break;
    used += cost;
    ++field.addressesKept;
  }
  size_t room = width - used;
  for (size_t i = 0; i < field.addressesKept; ++i) {
    const TEntry& entry = entries[i];
    if (i > 0) field.text.push_back(',');
    field.text += entry.address;
    if (entry.name.empty()) continue;
    // " (" and ")" around the name.
    const std::string name = room > 3 ? NameStart(entry.name, room - 3) : std::string();
    if (name != entry.name) field.namesShortened = true;
    if (name.empty()) continue;
    field.text += " (" + name + ")";
    room -= name.size() + 3;
  }
  for (size_t i = field.addressesKept; i < entries.size(); ++i) {
    if (!entries[i].name.empty()) field.namesShortened = true;
  }
  return field;
}

TDocumentRow BuildDocumentRow(std::string_view message, std::string_view reversePath, std::string_view fileName) {
  TMailMessage parsed;
  platform::TStringStream stream(message);
  parsed.LoadFromStream(stream);
  TDocumentRow row;
  // Subject and addresses in any charset and encoding, in the archive's code page.
  row.description = DecodeHeaderText(parsed.GetHeader(hdrSubject));
  const struct {
    int column;
    MailHeader header;
    const char* name;
    std::string* text;
  } columns[] = {{resources::document::to, hdrTo, "to", &row.to},
                 {resources::document::from, hdrFrom, "from", &row.from}};
  for (const auto& column : columns) {
    const TAddressField field = AddressFieldText(parsed.GetHeader(column.header), ColumnWidth(column.column));
    *column.text = field.text;
    // Said, not silent: the document file keeps the header whole.
    if (field.addressesKept < field.addresses) {
      core::LogMessage(platform::Format("Archive of %.*s: the %s column holds %zu of its %zu addresses",
                                        static_cast<int>(fileName.size()), fileName.data(), column.name,
                                        field.addressesKept, field.addresses));
    } else if (field.namesShortened) {
      core::LogMessage(platform::Format("Archive of %.*s: the %s column holds its display names shortened",
                                        static_cast<int>(fileName.size()), fileName.data(), column.name));
    }
  }
  // The reverse path, else the sender's addresses: both stand for addresses only.
  const std::string fromAddresses = AddressList(row.from);
  row.replyto = reversePath.empty() ? fromAddresses : std::string(reversePath);
  // The domain of the first sender (a From may name several).
  std::string localPart;
  SplitMailAddress(fromAddresses.substr(0, fromAddresses.find(',')), localPart, row.fromdomain);
  // Not GetBodyText: that keeps only flat text/plain parts, and HTML-only, enclosed, signed or
  // nested mail would be archived without any text to find it by.
  row.content = MessageText(message);
  row.extfileref = std::string(fileName);
  return row;
}

void TDocumentStore::AddDocuments(const std::vector<TDocumentRow>& rows, size_t& added) {
  added = 0;
  for (const TDocumentRow& row : rows) {
    AddDocument(row);
    ++added;
  }
}

bool TDocumentStore::HasDocument(const std::string&) { return true; }

// How much of a message's start its document row is made from.
constexpr size_t kArchiveRowBytes = 2 * 1024 * 1024;

TDocumentRow PrepareArchive(const TMailFolders& folders, const std::string& name) {
  TEnvelope envelope;
  if (ReadEnvelope(folders, name, envelope) != TEnvelopeStatus::Ok) {
    throw EQueueFile("Queue file " + name + " cannot be archived: its envelope cannot be read");
  }
  // Under the queue file's name, copied a piece at a time; an earlier copy (archived before a
  // crash) stays as it is. The row is made from the message's start: its header and text come
  // first, and a whole large message parsed would sit in memory several times over.
  int64_t messageBytes = 0;
  {
    platform::TFileStream queue(folders.QueueFileName(name), platform::fmOpenRead);
    SkipEnvelope(queue);
    messageBytes = queue.Size() - queue.Position();
    CopyToNamedFile(folders.document, name, queue, TDurability::ByCaller);
  }
  // Said, not silent: the search will not find words behind the cut (the document file keeps
  // the whole message).
  if (messageBytes > static_cast<int64_t>(kArchiveRowBytes)) {
    core::LogMessage(platform::Format("Queue file %s: the archive row holds the text of the first %zu of %lld bytes",
                                      name.c_str(), kArchiveRowBytes, static_cast<long long>(messageBytes)));
  }
  return BuildDocumentRow(ReadQueueMessageHead(folders, name, kArchiveRowBytes), envelope.reversePath, name);
}

void ArchiveQueueFile(const TMailFolders& folders, const std::string& name, TDocumentStore& store) {
  const TDocumentRow row = PrepareArchive(folders, name);
  // The row names the file: the file must be on disk first.
  if (!SyncFilesAndFolder({folders.DocumentFileName(name)}, folders.document)[0]) {
    throw EQueueFile("Document file " + name + " or its folder cannot be flushed");
  }
  store.AddDocument(row);
}

}  // namespace tovenmarsh::mail
