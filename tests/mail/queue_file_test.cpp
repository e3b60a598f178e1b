// Queue files and mailbox files: the formats round-trip, the envelope checks move unreadable
// files aside instead of failing on them forever, fields cannot add envelope lines, new files
// appear only whole, and the mailbox file's size and CRC agree with Python's zlib.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tcp_buffer.h"
#include "mail/store/document_archive.h"
#include "mail/store/mailbox_file.h"
#include "mail/store/queue_file.h"
#include "platform/stream.h"
#include "support/mail_fakes.h"
#include "support/python_oracle.h"

namespace tovenmarsh::mail {
namespace {

// Fixture for the queue and mailbox file tests; the mail folders it uses come from
// testing::MailFixture.
class QueueFileTest : public testing::MailFixture {
 protected:
  // Turns a queue file name, as the queue functions return it, into its full path under the queue
  // folder.
  std::string Path(const std::string& name) { return folders.QueueFileName(name); }
};

// Builds the 4-byte length prefix that starts each queue file, with the least significant byte
// first. For example, LE32(10) gives the bytes 0x0A, 0, 0, 0.
std::string LE32(uint32_t n) {
  std::string bytes(4, '\0');
  // Byte i takes bits 8i to 8i+7 of n.
  for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return bytes;
}

TEST_F(QueueFileTest, TextRoundTripsThroughTheFileLayout) {
  const std::string message = "Subject: hi\r\n\r\n.\r\nbody";
  const std::string name = QueueMessageText(folders, "helo.example", "a@b.example", "x@local.test\r\ny@local.test\r\n",
                                            "Recieved: line\r\n", message, 0);
  // The envelope is the HELO name, the reverse path, the account number and then one line per
  // recipient, each ending in CR LF. The file holds its length prefix, then the envelope, then the
  // added header text and the message.
  const std::string envelope = "helo.example\r\na@b.example\r\n0\r\nx@local.test\r\ny@local.test\r\n";
  // The message keeps its lone "." line as it is: the queue file stores text unstuffed.
  EXPECT_EQ(testing::FileBytes(Path(name)), LE32(envelope.size()) + envelope + "Recieved: line\r\n" + message);
  EXPECT_EQ(name.size(), 37u);

  TEnvelope read;
  ASSERT_EQ(ReadEnvelope(folders, name, read), TEnvelopeStatus::Ok);
  EXPECT_EQ(read.helo, "helo.example");
  EXPECT_EQ(read.reversePath, "a@b.example");
  EXPECT_EQ(read.accountNo, 0);
  EXPECT_EQ(read.recipients, (std::vector<std::string>{"x@local.test", "y@local.test"}));
  EXPECT_EQ(ReadQueueMessage(folders, name), "Recieved: line\r\n" + message);

  platform::TFileStream file(Path(name), platform::fmOpenRead);
  SkipEnvelope(file);
  // SkipEnvelope leaves the stream on the first byte after the envelope, past the 4-byte prefix
  // and the envelope text.
  EXPECT_EQ(file.Position(), static_cast<int64_t>(4 + envelope.size()));

  core::TTCPBuffer wire;
  ASSERT_TRUE(SendQueueFile(folders, name, wire));
  // On sending, the ".\r\n" line is stuffed to "..\r\n". Because the message does not end in CR
  // LF, "\r\n.\r\n" is added after it.
  EXPECT_EQ(wire.GetText(), "Recieved: line\r\nSubject: hi\r\n\r\n..\r\nbody\r\n.\r\n");

  ASSERT_TRUE(DeleteQueueFile(folders, name));
  // The second delete finds no file and reports false.
  EXPECT_FALSE(DeleteQueueFile(folders, name));
  EXPECT_EQ(ReadEnvelope(folders, name, read), TEnvelopeStatus::Missing);
  // Nothing is left in the queue's tmp/ subfolder.
  EXPECT_TRUE(testing::FilesIn(folders.queue + "tmp/").empty());
}

TEST_F(QueueFileTest, BufferIsUnstuffedAndStreamIsTakenAsItIs) {
  core::TTCPBuffer received;
  // Received text still carries SMTP dot-stuffing and its end-of-data line.
  received.AddText("Subject: s\r\n\r\n..\r\n..x\r\nend\r\n.\r\n");
  const std::string fromBuffer = QueueMessageFromBuffer(folders, "pop.example", "", "", "Recieved: line\r\n", received, 12);
  TEnvelope envelope;
  ASSERT_EQ(ReadEnvelope(folders, fromBuffer, envelope), TEnvelopeStatus::Ok);
  EXPECT_EQ(envelope.accountNo, 12);
  EXPECT_TRUE(envelope.recipients.empty());
  const std::string message = ReadQueueMessage(folders, fromBuffer);
  // Unstuffing turns "..\r\n" into ".\r\n" and "..x" into ".x", and drops the final "\r\n.\r\n".
  EXPECT_EQ(message, "Recieved: line\r\nSubject: s\r\n\r\n.\r\n.x\r\nend");

  platform::TStringStream stream("skipped|Subject: bounce\r\n\r\n.\r\n");
  // Position 8 is just past "skipped|", so queuing starts from the stream's current position, not
  // from its start.
  stream.SetPosition(8);
  const std::string fromStream = QueueMessageFromStream(folders, "mx.test", "", "a@b.example", stream, 0);
  // A saved message's end-of-data line is not queued as part of it.
  EXPECT_EQ(ReadQueueMessage(folders, fromStream), "Subject: bounce\r\n");
  core::TTCPBuffer wire;
  ASSERT_TRUE(SendQueueFile(folders, fromStream, wire));
  // Sending adds "\r\n.\r\n" after the stored text, the same as in the first test.
  EXPECT_EQ(wire.GetText(), "Subject: bounce\r\n\r\n.\r\n");
  // A stream with no end-of-data line is stored byte for byte, and its ".x" is not unstuffed.
  platform::TStringStream plain("Subject: plain\r\n\r\nbody\r\n.x");
  EXPECT_EQ(ReadQueueMessage(folders, QueueMessageFromStream(folders, "mx.test", "", "a@b.example", plain, 0)),
            "Subject: plain\r\n\r\nbody\r\n.x");
}

TEST_F(QueueFileTest, EnvelopeFieldsCannotAddLines) {
  // Each case puts a CR, LF, CR LF or NUL into exactly one of the HELO name, the reverse path or
  // the recipients text.
  const std::vector<std::vector<std::string>> bad = {
      {"x\r\n7", "a@b", "r@c"},   {"x\n7", "a@b", "r@c"}, {"x\r7", "a@b", "r@c"}, {std::string("x\0y", 3), "a@b", "r@c"},
      {"x", "a@b\r\nz@y", "r@c"}, {"x", "a@b", "r@c\n7"}, {"x", "a@b", "r\r@c"},
  };
  for (const auto& fields : bad) {
    EXPECT_THROW(QueueMessageText(folders, fields[0], fields[1], fields[2], "", "m", 0), EQueueFile) << fields[0];
  }
  // A refused envelope leaves no file behind, whole or partial.
  EXPECT_TRUE(testing::FilesIn(folders.queue).empty());
  EXPECT_TRUE(testing::FilesIn(folders.queue + "tmp/").empty());
}

// Random envelopes over every byte value: a field without CR, LF or NUL round-trips exactly
// through WriteEnvelope and ParseQueueFile; a field with one is refused; and cutting the
// written bytes anywhere inside the envelope is always found bad.
TEST(QueueEnvelopeModel, RandomFieldsRoundTripOrAreRefused) {
  // The fixed seed makes every run draw the same 2000 envelopes.
  std::mt19937 random(12);
  auto field = [&](bool allowBreaks) {
    // Fields are 0 to 11 bytes long.
    std::string text(random() % 12, '\0');
    for (char& c : text) {
      c = static_cast<char>(random() % 256);
      if (!allowBreaks && (c == '\r' || c == '\n' || c == '\0')) c = 'x';
    }
    return text;
  };
  for (int round = 0; round < 2000; ++round) {
    // One round in four may draw CR, LF or NUL. Whether the envelope is refused depends on what
    // was actually drawn, so the check below decides it.
    const bool breaks = random() % 4 == 0;
    const std::string helo = field(breaks);
    const std::string reversePath = field(breaks);
    std::vector<std::string> recipients(random() % 4);
    std::string recipientsText;
    for (std::string& recipient : recipients) {
      recipient = field(breaks);
      // An empty recipient would add a bare CR LF line to recipientsText. Replacing it keeps every
      // expected entry non-empty.
      if (recipient.empty()) recipient = "r";
      recipientsText += recipient + "\r\n";
    }
    const int accountNo = static_cast<int>(random() % 100);
    const std::string message = field(true);
    platform::TStringStream stream;
    const auto hasBreak = [](const std::string& text) {
      return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
    };
    bool refused = hasBreak(helo) || hasBreak(reversePath);
    for (const std::string& recipient : recipients) refused = refused || hasBreak(recipient);
    if (refused) {
      EXPECT_THROW(WriteEnvelope(helo, reversePath, recipientsText, stream, accountNo), EQueueFile);
      continue;
    }
    WriteEnvelope(helo, reversePath, recipientsText, stream, accountNo);
    stream.WriteString(message);
    const std::string bytes = stream.DataString();
    TEnvelope envelope;
    size_t messageStart = 0;
    std::string reason;
    ASSERT_TRUE(ParseQueueFile(bytes, envelope, messageStart, reason)) << reason;
    EXPECT_EQ(envelope.helo, helo);
    EXPECT_EQ(envelope.reversePath, reversePath);
    EXPECT_EQ(envelope.accountNo, accountNo);
    EXPECT_EQ(envelope.recipients, recipients);
    EXPECT_EQ(bytes.substr(messageStart), message);
    // messageStart is at least 4 because of the length prefix. So cut falls in 0 to
    // messageStart-1, and the truncated bytes always end somewhere inside the prefix or the
    // envelope.
    const size_t cut = random() % messageStart;
    EXPECT_FALSE(ParseQueueFile(std::string_view(bytes).substr(0, cut), envelope, messageStart, reason)) << cut;
  }
}

TEST_F(QueueFileTest, UnreadableFilesAreMovedAsideAndLogged) {
  struct TCase {
    const char* name;
    std::string bytes;
  };
  const std::string good = "h\r\nr\r\n0\r\n";
  // "two lines" lacks the account line. "unterminated line" has a length of 10 that covers
  // "h\r\nr\r\n0\r\nx" (3+3+3+1), ending on "x" with no CR LF. "stray LF" has a length of 11 that
  // covers "h\nx\r\nr\r\n0\r\n" (2+3+3+3), which holds an LF without a CR.
  const std::vector<TCase> cases = {
      {"empty", ""},
      {"short length", "ab"},
      {"length beyond the file", LE32(1000) + good},
      {"huge length", LE32(0xFFFFFFFFu) + good},
      {"two lines", LE32(6) + "h\r\nr\r\n"},
      {"unterminated line", LE32(10) + "h\r\nr\r\n0\r\nx" + "message"},
      {"stray LF", LE32(11) + "h\nx\r\nr\r\n0\r\n" + "message"},
  };
  for (const TCase& bad : cases) {
    // Each case gets a distinct name from its index in cases.
    const std::string name = std::string("bad_") + std::to_string(&bad - cases.data());
    testing::WriteFileBytes(Path(name), bad.bytes);
    TEnvelope envelope;
    EXPECT_EQ(ReadEnvelope(folders, name, envelope), TEnvelopeStatus::Bad) << bad.name;
    // The moved file keeps its bytes, except where the original file was itself empty.
    EXPECT_FALSE(testing::FileBytes(folders.BadQueueFolder() + name).empty() && !bad.bytes.empty()) << bad.name;
  }
  EXPECT_TRUE(testing::FilesIn(folders.queue).empty());
  // Every bad file left the queue folder and arrived in the bad queue folder, one for each case.
  EXPECT_EQ(testing::FilesIn(folders.BadQueueFolder()).size(), cases.size());
  EXPECT_NE(testing::FileBytes(temp.Path() + "mail.log").find("moved to the bad queue folder"), std::string::npos);

  // The smallest sound file: a non-number account line reads as 0, no recipients.
  const std::string sound = "h\r\nr\r\nabc\r\n";
  // The prefix is 11, which is 3+3+5 bytes of envelope. "msg" follows as the message.
  testing::WriteFileBytes(Path("ok"), LE32(static_cast<uint32_t>(sound.size())) + sound + "msg");
  TEnvelope envelope;
  ASSERT_EQ(ReadEnvelope(folders, "ok", envelope), TEnvelopeStatus::Ok);
  EXPECT_EQ(envelope.accountNo, 0);
  EXPECT_TRUE(envelope.recipients.empty());
  EXPECT_EQ(ReadQueueMessage(folders, "ok"), "msg");
}

TEST_F(QueueFileTest, ScanTakesUpOnlyNewWholeFiles) {
  std::vector<std::string> names;
  // An empty queue folder yields false.
  EXPECT_FALSE(ScanQueueFolder(folders, names));
  const std::string a = QueueMessageText(folders, "h", "r", "x@y\r\n", "", "1", 0);
  const std::string b = QueueMessageText(folders, "h", "r", "x@y\r\n", "", "2", 0);
  // The file in tmp/, the dot-file and the file in the bad queue folder must all be passed over by
  // the scan.
  testing::WriteFileBytes(folders.queue + "tmp/partial", "half");
  testing::WriteFileBytes(folders.queue + ".hidden", "x");
  EnsureFolder(folders.BadQueueFolder());
  testing::WriteFileBytes(folders.BadQueueFolder() + "old", "x");
  EXPECT_TRUE(ScanQueueFolder(folders, names));
  std::vector<std::string> expected = {a, b};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  // A repeated scan still returns true and keeps the same two names, without duplicates.
  EXPECT_TRUE(ScanQueueFolder(folders, names));
  EXPECT_EQ(names.size(), 2u);
  const std::string c = QueueMessageText(folders, "h", "r", "x@y\r\n", "", "3", 0);
  EXPECT_TRUE(ScanQueueFolder(folders, names));
  ASSERT_EQ(names.size(), 3u);
  // The file queued after the earlier scans ends up last in the list.
  EXPECT_EQ(names[2], c);
}

TEST_F(QueueFileTest, ManyFilesGetDistinctNames) {
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back(QueueMessageText(folders, "h", "r", "x@y\r\n", "", std::to_string(i), 0));
  std::sort(names.begin(), names.end());
  // std::unique returns end() only when no two adjacent sorted names are equal.
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  EXPECT_EQ(testing::FilesIn(folders.queue).size(), 100u);
}

TEST_F(QueueFileTest, MailboxFileIsReturnPathPlusMessagePartWithZlibCrc) {
  // The cases include an empty reverse path with an empty message, and an 11-byte binary message
  // whose length is given explicitly so that its NUL and 0xFF bytes are kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a@b.example", "Subject: x\r\n\r\nbody\r\n.\r\nend"},
      {"", ""},
      {"c@d.example", std::string("bin\0ary\xff\r\n", 11)},
  };
  std::vector<std::string> contents;
  std::vector<resources::TMailDropRec> records;
  for (const auto& [reversePath, message] : cases) {
    const std::string queued = QueueMessageText(folders, "h", reversePath, "u@local.test\r\n", "", message, 0);
    TDataRec file;
    file.fileName = queued;
    TQueueRec entry;
    // The queue entry points at a local file record naming the queued file. The record lives only
    // for this iteration.
    entry.queueFile = &file;
    entry.reversePath = reversePath;
    resources::TMailDropRec record;
    DeliverToMailbox(folders, entry, record);
    const std::string bytes = testing::FileBytes(folders.MailFileName(record.id));
    // The mailbox file is a Return-Path line followed by exactly the message part. The header text
    // was queued empty.
    EXPECT_EQ(bytes, "Return-Path: <" + reversePath + ">\r\n" + message);
    // The recorded size counts the whole file, Return-Path line included.
    EXPECT_EQ(record.size, static_cast<int>(bytes.size()));
    EXPECT_TRUE(MailboxFileExists(folders, record.id));
    contents.push_back(bytes);
    records.push_back(record);

    core::TTCPBuffer wire;
    ASSERT_TRUE(SendMailboxFile(folders, record.id, wire));
    // Whatever the message, the send ends with the end-of-data line.
    EXPECT_EQ(wire.View().substr(wire.Length() - 5), "\r\n.\r\n");
  }
  // The oracle XORs zlib's CRC-32 with 0xFFFFFFFF, reads the result as a signed 32-bit value and
  // takes its absolute value. The one value with no positive counterpart, -2^31, becomes
  // 2147483647. Each result is returned as decimal text.
  const std::vector<std::string> crcs = testing::RunPythonOracle(R"PY(
import zlib
def oracle(records):
    out = []
    for r in records:
        v = zlib.crc32(r) ^ 0xFFFFFFFF
        if v >= 0x80000000: v -= 0x100000000
        v = 2147483647 if v == -0x80000000 else abs(v)
        out.append(str(v).encode())
    return out
)PY",
                                                                 contents);
  ASSERT_EQ(crcs.size(), contents.size());
  // The record's hash must equal that derived value for the same file bytes.
  for (size_t i = 0; i < contents.size(); ++i) EXPECT_EQ(std::to_string(records[i].hash), crcs[i]) << i;
  EXPECT_TRUE(DeleteMailboxFile(folders, records[0].id));
  EXPECT_FALSE(MailboxFileExists(folders, records[0].id));
  core::TTCPBuffer wire;
  // Once the file is deleted, SendMailboxFile reports false.
  EXPECT_FALSE(SendMailboxFile(folders, records[0].id, wire));
  EXPECT_TRUE(testing::FilesIn(folders.mail + "tmp/").empty());
}

// A document store that keeps each row it is given, or throws EQueueFile while fail is set.
class TRecordingStore : public TDocumentStore {
 public:
  void AddDocument(const TDocumentRow& row) override {
    if (fail) throw EQueueFile("store down");
    rows.push_back(row);
  }
  std::vector<TDocumentRow> rows;
  bool fail = false;
};

TEST_F(QueueFileTest, ArchiveCopiesTheMessagePartAndDescribesIt) {
  const std::string message =
      "From: Bob <bob@sender.example>\r\nTo: Joe <joe@local.test>, Ann <ann@local.test>\r\n"
      "Subject: Quarterly report\r\n\r\nFigures attached.\r\n";
  TRecordingStore store;
  for (const std::string reversePath : {"bounce@sender.example", ""}) {
    const std::string name = QueueMessageText(folders, "h", reversePath, "joe@local.test\r\n", "", message, 0);
    ArchiveQueueFile(folders, name, store);
    EXPECT_EQ(testing::FileBytes(folders.DocumentFileName(name)), message);
    // A second archive of the same file (after a crash) keeps the document as it is.
    ArchiveQueueFile(folders, name, store);
    EXPECT_EQ(testing::FileBytes(folders.DocumentFileName(name)), message);
    const TDocumentRow& row = store.rows.back();
    EXPECT_EQ(row.description, "Quarterly report");
    // Each address with its display name (as words to find it by).
    EXPECT_EQ(row.to, "joe@local.test (Joe),ann@local.test (Ann)");
    EXPECT_EQ(row.from, "bob@sender.example (Bob)");
    // With an empty reverse path, replyto falls back to the From address.
    EXPECT_EQ(row.replyto, reversePath.empty() ? "bob@sender.example" : reversePath);
    EXPECT_EQ(row.fromdomain, "sender.example");
    EXPECT_NE(row.content.find("Figures attached."), std::string::npos);
    EXPECT_EQ(row.extfileref, name);
  }
  EXPECT_EQ(store.rows.size(), 4u);
  EXPECT_TRUE(testing::FilesIn(folders.document + "tmp/").empty());
  EXPECT_EQ(testing::FilesIn(folders.document).size(), 2u);

  store.fail = true;
  const std::string name = QueueMessageText(folders, "h", "", "joe@local.test\r\n", "", message, 0);
  // When the store throws, the error reaches the caller as EQueueFile.
  EXPECT_THROW(ArchiveQueueFile(folders, name, store), EQueueFile);
  // A 2-byte file is too short for the length prefix.
  testing::WriteFileBytes(Path("broken"), "xx");
  store.fail = false;
  EXPECT_THROW(ArchiveQueueFile(folders, "broken", store), EQueueFile);
  // Neither failure added a row.
  EXPECT_EQ(store.rows.size(), 4u);
}

// A message longer than the 2 MB its row is made from is archived whole as a file, its row made
// from its start, and the cut is logged rather than passed over in silence.
TEST_F(QueueFileTest, ArchiveOfALongMessageLogsTheCutRow) {
  const std::string start = "Subject: long one\r\nFrom: <ann@sender.example>\r\n\r\nThe first words.\r\n";
  std::string message = start;
  while (message.size() < 3u * 1024 * 1024) message += std::string(998, 'z') + "\r\n";
  message += "The last words.\r\n";
  TRecordingStore store;
  const std::string name = QueueMessageText(folders, "h", "", "joe@local.test\r\n", "", message, 0);
  ArchiveQueueFile(folders, name, store);
  ASSERT_EQ(store.rows.size(), 1u);
  EXPECT_EQ(store.rows[0].description, "long one");
  EXPECT_NE(store.rows[0].content.find("The first words."), std::string::npos);
  // The document file keeps the whole message, even though the row was built from only its start.
  EXPECT_EQ(testing::FileBytes(folders.DocumentFileName(name)), message);
  const std::string log = testing::FileBytes(temp.Path() + "mail.log");
  EXPECT_NE(log.find("Queue file " + name + ": the archive row holds the text of the first 2097152 of " +
                     std::to_string(message.size()) + " bytes"),
            std::string::npos)
      << log;
  // A message within the bound is not logged.
  const std::string shortName = QueueMessageText(folders, "h", "", "joe@local.test\r\n", "", start, 0);
  ArchiveQueueFile(folders, shortName, store);
  EXPECT_EQ(testing::FileBytes(temp.Path() + "mail.log").find("Queue file " + shortName), std::string::npos);
}

// Dot-stuffing written from its definition: a "." goes before every line that starts with one.
std::string ModelStuffed(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((i == 0 || (i >= 2 && text[i - 2] == '\r' && text[i - 1] == '\n')) && text[i] == '.') out += '.';
    out += text[i];
  }
  return out;
}

// What SendStreamInPieces hands to each flush, with "+OK\r\n" in the buffer before it.
struct TFlushes {
  std::vector<std::string> sends;
  // The result stays Unsent unless SendStreamInPieces returns otherwise.
  TPieceSend result = TPieceSend::Unsent;
};

// Each flush records the buffer's text and clears it. The flush whose zero-based index equals
// failAt returns false and records nothing. The default of SIZE_MAX never fails.
TFlushes SendInPieces(const std::string& message, size_t failAt = SIZE_MAX) {
  platform::TStringStream stream(message);
  core::TTCPBuffer buffer;
  buffer.AddText("+OK\r\n");
  TFlushes flushes;
  flushes.result = SendStreamInPieces(stream, buffer, [&] {
    if (flushes.sends.size() == failAt) return false;
    flushes.sends.push_back(buffer.GetText());
    buffer.Clear();
    return true;
  });
  return flushes;
}

TEST(SendStreamInPieces, SizesAroundThePieceGoOutStuffedWholeAndBounded) {
  const size_t piece = kSendPiece;
  // A text of the given size whose every line starts with "." and whose line ends are cut by
  // piece boundaries in every way: CR LF split, a bare CR or LF at the edge, "." right after it.
  auto text = [](size_t size, std::string_view edge) {
    std::string t;
    while (t.size() < size) t += ".line\r\n..two\n.three\r";
    t.resize(size);
    // The edge text is written centred on each multiple of the piece size. With the edge "\r\n.."
    // and at = piece, start is piece-2, so "\r\n" falls just before the boundary and ".." just
    // after it.
    for (size_t at = kSendPiece; at < size; at += kSendPiece) {
      const size_t start = at - std::min(at, edge.size() / 2);
      // The edge is clipped where it would run past the end of the text.
      t.replace(start, std::min(edge.size(), size - start), edge.substr(0, std::min(edge.size(), size - start)));
    }
    return t;
  };
  const struct {
    size_t size;
    std::string_view edge;
  } cases[] = {
      {0, ""},
      {1, ""},
      {piece - 1, ""},
      {piece, ""},
      {piece + 1, ""},
      {piece + 1, "\r\n.."},
      {2 * piece, "x\r\n.y"},
      {2 * piece + 3, "\r.\n."},
      {3 * piece + 7, "..\r\n.\r\n"},
      {5 * piece - 1, "\n.\r.\r\n"},
  };
  for (const auto& c : cases) {
    const std::string message = c.size == 1 ? std::string(".") : text(c.size, c.edge);
    const TFlushes flushes = SendInPieces(message);
    ASSERT_EQ(flushes.result, TPieceSend::Sent) << c.size;
    std::string sent;
    for (const std::string& s : flushes.sends) {
      // Never more than a piece waiting plus one stuffed piece (each byte at most doubled).
      EXPECT_LE(s.size(), piece + 2 * piece + 5) << c.size;
      sent += s;
    }
    // An empty message sends only ".\r\n". Otherwise the stuffed text gets "\r\n.\r\n" after it.
    const std::string expected =
        "+OK\r\n" + (message.empty() ? std::string(".\r\n") : ModelStuffed(message) + "\r\n.\r\n");
    ASSERT_EQ(sent, expected) << c.size << " " << c.edge;
    // No small sends: each one but the last holds at least a piece; a reply that fits a piece,
    // its end-of-data line included, goes in one.
    for (size_t i = 0; i + 1 < flushes.sends.size(); ++i) EXPECT_GE(flushes.sends[i].size(), piece) << c.size;
    // Subtracting 5 leaves out the "+OK\r\n" prefix.
    if (expected.size() - 5 < piece) {
      EXPECT_EQ(flushes.sends.size(), 1u) << c.size;
    }
    EXPECT_TRUE(flushes.sends.back().ends_with(message.empty() ? ".\r\n" : "\r\n.\r\n")) << c.size;
  }
}

TEST(SendStreamInPieces, AFailedFlushStopsTheTransfer) {
  const std::string message(3 * kSendPiece, 'x');
  // A flush that fails records nothing, so the number of sends equals the index of the failing
  // flush.
  for (size_t failAt : {0u, 1u, 3u}) {
    const TFlushes flushes = SendInPieces(message, failAt);
    EXPECT_EQ(flushes.result, TPieceSend::Unsent) << failAt;
    EXPECT_EQ(flushes.sends.size(), failAt);
  }
  // Even a message shorter than a piece reports Unsent when its only flush fails.
  EXPECT_EQ(SendInPieces(std::string(10, 'x'), 0).result, TPieceSend::Unsent);
}

}  // namespace
}  // namespace tovenmarsh::mail
