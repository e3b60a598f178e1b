// The SMTP server as dialogues: tables of client read rounds and the exact replies, run against
// the protocol object without a network, with the queue folder checked afterwards.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/store/queue_file.h"
#include "mail/smtpd/smtp_server.h"
#include "mail/smtpd/smtp_system.h"
#include "support/dialogue.h"
#include "support/mail_fakes.h"
#include "support/smtp_dialogue.h"

namespace tovenmarsh::mail {
namespace {

using testing::TDialogueStep;

using testing::kData;
using testing::kGreeting;
using testing::kHelo;
using testing::kOK;
// Every reply below is compared byte for byte with what the server writes, CR LF included, so a
// changed reply text or ending fails every dialogue that expects it.
const std::string kBye = "221 mx.test service closing transmission channel\r\n";
const std::string kNotImplemented = "502 Command not implemented\r\n";
const std::string kSyntax = "501 Syntax error in parameters or arguments\r\n";
const std::string kBadSequenceMail = "503 Bad sequence of commands (MAIL first)\r\n";
const std::string kBadSequenceRcpt = "503 Bad sequence of commands (RCPT first)\r\n";
const std::string kUnavailable = "550 Requested action not taken, mailbox unavailable\r\n";
const std::string kRelayDenied = "550 Relaying denied: the domain of this recipient is not local\r\n";
const std::string kNoSuchRecipient = "550 Requested action not taken, mailbox unavailable (no such recipient here)\r\n";
const std::string kTooManyRecipients = "452 Too many recipients\r\n";
const std::string kNoStorage = "452 Requested action not taken, insufficient system storage\r\n";
const std::string kTooLong = "500 Syntax error, command unrecognized (line too long)\r\n";
const std::string kControl = "501 Syntax error in parameters or arguments (CR or NUL inside the command line)\r\n";
const std::string kExceeded = "552 Requested mail action aborted, exceeded storage allocation\r\n";

// The fixture directory has two companies, each owning one domain, plus aliases chosen to hit each
// RCPT, VRFY and EXPN outcome. Every test shares it with the queue folder of the base fixture.
class SmtpServerTest : public testing::MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    // The arguments are number, postmaster flag and bounce flag, so neither company sets the
    // postmaster flag and both set bounce.
    directory.AddCompany(1, false, true);
    directory.AddCompany(2, false, true);
    directory.AddDomain("local.test", 1);
    directory.AddDomain("other.test", 2);
    directory.AddAlias("joe", 1, "local.test", 1, "Joe Bloggs");
    directory.AddAlias("dup", 1, "local.test", 1);
    directory.AddAlias("dup", 2, "other.test", 2);
    // Account 0 and the list flag make team a mailing list. The members added below are what EXPN
    // team returns, in the order they are added.
    directory.AddAlias("team", 1, "local.test", 0, "Team", true);
    directory.AddListMember(1, "team", "ann", "local.test", "Ann");
    directory.AddListMember(1, "team", "bob", "remote.example", "");
    directory.AddListMember(1, "team", "cy", "local.test", "Cy Young");
    directory.AddAlias("sleeper", 1, "local.test", 1);
    // The alias must be switched off right after it is added, since back() is the last alias. An
    // inactive alias is refused at RCPT like an unknown one.
    directory.aliases.back().active = false;
  }

  // Environment() copies the fixture's limits when it is called, so a test that changes limits
  // must do so before it makes its server.
  std::unique_ptr<TSMTPServer> NewServer(const std::string& peer = "127.0.0.1") {
    return testing::NewSmtpServer(Environment(), peer);
  }

  // Only regular files directly in the queue folder are listed. Files in its subfolders, such as
  // tmp/, are not counted.
  std::vector<std::string> QueueFiles() { return testing::FilesIn(folders.queue); }
};

// One dialogue: the peer address the server sees, the read rounds with their exact replies, and
// what the queue and connection look like afterwards.
struct TDialogueCase {
  // Passed to SCOPED_TRACE so a failure names the dialogue.
  const char* name;
  const char* peer;
  std::vector<TDialogueStep> steps;
  size_t queueFiles;  // queue files written by the dialogue
  bool ended;         // the last step ended the connection
};

// All dialogues share one directory and one queue folder, so queued files and queue wakes add up
// across the table.
TEST_F(SmtpServerTest, DialogueTable) {
  // In the relay case a public peer gets 550 relay-denied for any domain that is not local,
  // including local.test.remote.example. A local domain with an unknown, inactive or wrong-company
  // name gets 550 no-such-recipient. Known aliases in any letter case are accepted, and so is
  // postmaster with or without a domain. A loopback peer is accepted for every recipient.
  const std::vector<TDialogueCase> cases = {
      {"lower-case verbs as smtplib sends them, EHLO refused so the client falls back to HELO",
       "127.0.0.1",
       {{"", kGreeting},
        {"ehlo client.example\r\n", kNotImplemented},
        {"helo client.example\r\n", kHelo},
        {"mail FROM:<a@remote.example>\r\n", kOK},
        {"rcpt TO:<joe@local.test>\r\n", kOK},
        {"data\r\n", kData},
        {"Subject: x\r\n\r\nbody\r\n.\r\n", kOK},
        {"quit\r\n", kBye}},
       1, true},
      {"every verb in mixed case", "127.0.0.1",
       {{"", kGreeting},
        {"HeLo c\r\n", kHelo},
        {"NoOp\r\n", kOK},
        {"hElP\r\n", kOK},
        {"MaIl From:<a@b.example>\r\n", kOK},
        {"RcPt To:<joe@local.test>\r\n", kOK},
        {"rSeT\r\n", kOK},
        {"vrfy joe\r\n", "250 \"Joe Bloggs\" <joe@local.test>\r\n"},
        {"TuRn\r\n", kNotImplemented},
        {"Quit\r\n", kBye}},
       0, true},
      {"the null reverse path is accepted (bounces from other servers)", "203.0.113.9",
       {{"", kGreeting},
        {"HELO relay.example\r\n", kHelo},
        {"MAIL FROM:<>\r\n", kOK},
        {"RCPT TO:<joe@local.test>\r\n", kOK},
        {"DATA\r\n", kData},
        {"Subject: bounce\r\n\r\nsorry\r\n.\r\n", kOK}},
       1, false},
      {"open relay closed: a public client may only send to known local recipients", "203.0.113.9",
       {{"", kGreeting},
        {"HELO spam.example\r\n", kHelo},
        {"MAIL FROM:<x@spam.example>\r\n", kOK},
        {"RCPT TO:<victim@remote.example>\r\n", kRelayDenied},
        {"RCPT TO:<nobody@LOCAL.TEST>\r\n", kNoSuchRecipient},
        {"RCPT TO:<victim@local.test.remote.example>\r\n", kRelayDenied},
        {"RCPT TO:<joe@other.test>\r\n", kNoSuchRecipient},
        {"RCPT TO:<sleeper@local.test>\r\n", kNoSuchRecipient},
        {"RCPT TO:<nobody>\r\n", kNoSuchRecipient},
        {"RCPT TO:<JOE@local.test>\r\n", kOK},
        {"RCPT TO:<team@local.test>\r\n", kOK},
        {"RCPT TO:<dup@other.test>\r\n", kOK},
        {"RCPT TO:<PostMaster@other.test>\r\n", kOK},
        {"RCPT TO:<postmaster>\r\n", kOK}},
       0, false},
      {"a client of a private network is no relay client by default", "192.168.1.20",
       {{"", kGreeting},
        {"HELO lan\r\n", kHelo},
        {"MAIL FROM:<me@local.test>\r\n", kOK},
        {"RCPT TO:<friend@remote.example>\r\n", kRelayDenied},
        {"RCPT TO:<friend@local.test>\r\n", kNoSuchRecipient}},
       0, false},
      {"a loopback client may relay and name any local recipient (queue processing decides)", "127.0.0.9",
       {{"", kGreeting},
        {"HELO me\r\n", kHelo},
        {"MAIL FROM:<me@local.test>\r\n", kOK},
        {"RCPT TO:<friend@remote.example>\r\n", kOK},
        {"RCPT TO:<nobody@local.test>\r\n", kOK},
        {"DATA\r\n", kData},
        {"hi\r\n.\r\n", kOK}},
       1, false},
      {"sequence: RCPT and DATA need MAIL, DATA needs RCPT; nothing is queued", "127.0.0.1",
       {{"", kGreeting},
        {"DATA\r\n", kBadSequenceMail},
        {"RCPT TO:<joe@local.test>\r\n", kBadSequenceMail},
        {"MAIL FROM:<a@b.example>\r\n", kOK},
        {"DATA\r\n", kBadSequenceRcpt},
        {"RSET\r\n", kOK},
        {"DATA\r\n", kBadSequenceMail},
        {"QUIT\r\n", kBye}},
       0, true},
      {"a second message needs MAIL again; the helo domain survives RSET", "127.0.0.1",
       {{"", kGreeting},
        {"HELO c\r\n", kHelo},
        {"MAIL FROM:<a@b.example>\r\n", kOK},
        {"RCPT TO:<joe@local.test>\r\n", kOK},
        {"DATA\r\n", kData},
        {"one\r\n.\r\n", kOK},
        {"RCPT TO:<joe@local.test>\r\n", kBadSequenceMail},
        {"DATA\r\n", kBadSequenceMail},
        {"MAIL FROM:<a@b.example>\r\n", kOK},
        {"RCPT TO:<joe@local.test>\r\n", kOK},
        {"DATA\r\n", kData},
        {"two\r\n.\r\n", kOK}},
       2, false},
      {"syntax of arguments", "127.0.0.1",
       {{"", kGreeting},
        {"HELO\r\n", kSyntax},
        {"MAIL\r\n", kSyntax},
        {"MAIL TO:<a@b.example>\r\n", kSyntax},
        {"MAIL FROM:<a@b.example\r\n", kSyntax},
        {"MAIL FROM:<a b@c.example>\r\n", kSyntax},
        {"MAIL FROM:<" + std::string(300, 'a') + "@b.example>\r\n", kSyntax},
        {"MAIL FROM:a@b.example\r\n", kOK},
        {"RCPT TO:<>\r\n", kSyntax},
        {"RCPT\r\n", kSyntax},
        {"SEND FROM:<a@b.example>\r\n", kOK},
        {"SOML FROM:<a@b.example>\r\n", kOK},
        {"SAML FROM:<a@b.example> SIZE=100\r\n", kOK},
        {"VRFY\r\n", kSyntax},
        {"EXPN\r\n", kSyntax},
        {"ERR\r\n", kNotImplemented},
        {"\r\n", kNotImplemented}},
       0, false},
      {"one read round may hold several commands, and part of the next", "127.0.0.1",
       {{"", kGreeting},
        {"HELO c\r\nMAIL FROM:<a@b.example>\r\nRCPT TO:<joe@local.test>\r\nDA", kHelo + kOK + kOK},
        {"TA\r\nline one\r\n", kData},
        {"line two\r\n.", ""},
        {"\r", ""},
        {"\nNOOP\r\n", kOK + kOK}},
       1, false},
      {"forged envelope lines: a command is one line, never a read round", "127.0.0.1",
       {{"", kGreeting},
        {"HELO x\r\n7\r\n", kHelo + kNotImplemented},
        {"HELO x\ry\r\n", kControl},
        {std::string("HELO x\0y\r\n", 10), kControl},
        {"MAIL FROM:<a@b.example>\r\nRCPT TO:<joe@local.test>\rbad@x\r\n", kOK + kControl},
        {"RCPT TO:<joe@local.test>\r\nDATA\r\nx\r\n.\r\n", kOK + kData + kOK}},
       1, false},
      {"overlong command lines are refused and dropped up to their end", "127.0.0.1",
       {{"", kGreeting},
        {"NOOP " + std::string(2000, 'x'), kTooLong},
        {std::string(3000, 'y'), ""},
        {"zzz\r\nNOOP\r\n", kOK},
        {"NOOP " + std::string(1200, 'x') + "\r\nNOOP\r\n", kTooLong + kOK}},
       0, false},
      {"EXPN and VRFY", "127.0.0.1",
       {{"", kGreeting},
        {"EXPN team\r\n",
         "250-\"Ann\" <ann@local.test>\r\n250-<bob@remote.example>\r\n250 \"Cy Young\" <cy@local.test>\r\n"},
        {"EXPN joe\r\n", kUnavailable},
        {"VRFY dup\r\n", "553 Requested action not taken, mailbox name not allowed\r\n"},
        {"VRFY nobody\r\n", kUnavailable}},
       0, false},
  };
  // Each dialogue gets a new server and therefore new session state, but queued files stay behind.
  // The count is therefore taken as a difference from before the dialogue.
  for (const TDialogueCase& dialogue : cases) {
    SCOPED_TRACE(dialogue.name);
    const size_t before = QueueFiles().size();
    auto server = NewServer(dialogue.peer);
    // RunDialogue reports whether the server ended the connection. Only the dialogues whose last
    // step is QUIT expect true.
    EXPECT_EQ(testing::RunDialogue(*server, dialogue.steps), dialogue.ended);
    EXPECT_EQ(QueueFiles().size() - before, dialogue.queueFiles);
  }
  // Each queued message wakes the queue once: the queue counts in the table are 1+1+1+2+1+1 = 7.
  EXPECT_EQ(wakes.load(), 7);
}

TEST_F(SmtpServerTest, QueuedMessageKeepsEnvelopeAndUnstuffedBody) {
  auto server = NewServer();
  // Body lines ".", "..", ".x" arrive stuffed; a bare LF and ".\n" stay data (only CR LF "."
  // CR LF ends it) and are stored as CR LF, and the end-of-data line spans read rounds.
  testing::RunDialogue(
      *server, {{"", kGreeting},
                {"HELO client.example\r\nMAIL FROM:<>\r\nRCPT TO:<joe@local.test>\r\nRCPT TO:<Ann@LOCAL.test>\r\n",
                 kHelo + kOK + kOK + kOK},
                {"DATA\r\n", kData},
                {"Subject: dots\r\n\r\n..\r\n...\r\n..x\r\nbare\nlf\r\n.\nnot end\r\nlast\r", ""},
                {"\n.\r", ""},
                {"\n", kOK}});
  // Names the queue file written by the last accepted DATA. It is empty if none was written.
  const std::string name = server->LastQueueFile();
  ASSERT_FALSE(name.empty());
  TEnvelope envelope;
  ASSERT_EQ(ReadEnvelope(folders, name, envelope), TEnvelopeStatus::Ok);
  EXPECT_EQ(envelope.helo, "client.example");
  // MAIL FROM:<> is stored as an empty reverse path, not as "<>".
  EXPECT_EQ(envelope.reversePath, "");
  EXPECT_EQ(envelope.accountNo, 0);
  EXPECT_EQ(envelope.recipients, (std::vector<std::string>{"joe@local.test", "Ann@LOCAL.test"}));
  const std::string message = ReadQueueMessage(folders, name);
  // The stored message begins with one trace line naming the HELO domain and the host name from
  // Environment().
  const std::string received = "Recieved: from client.example by mx.test with SMTP; ";
  ASSERT_EQ(message.compare(0, received.size(), received), 0) << message;
  // The body is taken to start after the first CR LF, so the check assumes the trace line has no
  // CR LF inside it.
  const size_t body = message.find("\r\n") + 2;
  // Traced: ".." becomes ".", "..." becomes "..", "..x" becomes ".x", "bare\n" becomes "bare\r\n",
  // and ".\n" loses its dot and gains a CR. The CR LF before the final dot belongs to the end
  // marker, so the stored text ends in "last".
  EXPECT_EQ(message.substr(body), "Subject: dots\r\n\r\n.\r\n..\r\n.x\r\nbare\r\nlf\r\n\r\nnot end\r\nlast");
  // Nothing is left in the temporary subfolder once the message is stored.
  EXPECT_TRUE(testing::FilesIn(folders.queue + "tmp/").empty());
}

TEST_F(SmtpServerTest, DataAboveTheBoundIsReadToItsEndAndRefused) {
  // The bound is set before NewServer, which copies it. The first message passes 100 bytes in its
  // second round but is still read up to its end before 552 is sent.
  limits.messageSize = 100;
  auto server = NewServer();
  testing::RunDialogue(*server, {{"", kGreeting},
                                 {"MAIL FROM:<a@b.example>\r\nRCPT TO:<joe@local.test>\r\nDATA\r\n", kOK + kOK + kData},
                                 {std::string(60, 'a') + "\r\n", ""},
                                 {std::string(60, 'b') + "\r\n" + std::string(5000, 'c'), ""},
                                 {"\r\n.\r\n", kExceeded},
                                 {"RCPT TO:<joe@local.test>\r\n", kBadSequenceMail},
                                 {"MAIL FROM:<a@b.example>\r\nRCPT TO:<joe@local.test>\r\nDATA\r\n", kOK + kOK + kData},
                                 {std::string(97, 'd') + "\r\n.\r\n", kOK}});
  // The refused message leaves no file, so the single file is the 97-byte message that followed.
  ASSERT_EQ(QueueFiles().size(), 1u);
  const std::string message = ReadQueueMessage(folders, QueueFiles()[0]);
  // 97 bytes, or 99 with the line's CR LF, stay under the bound of 100.
  EXPECT_EQ(message.substr(message.find("\r\n") + 2), std::string(97, 'd'));
}

TEST_F(SmtpServerTest, RecipientsNamedTwiceGetOneCopyAndTheirCountIsBounded) {
  // With a bound of 3, the three spellings of joe count as one recipient. ann and x make three, so
  // y is the first one refused.
  limits.recipients = 3;
  auto server = NewServer();
  testing::RunDialogue(*server, {{"", kGreeting},
                                 {"MAIL FROM:<a@b.example>\r\n", kOK},
                                 {"RCPT TO:<joe@local.test>\r\nRCPT TO:<JOE@Local.Test>\r\nRCPT TO:<joe@local.test>\r\n",
                                  kOK + kOK + kOK},
                                 {"RCPT TO:<ann@local.test>\r\nRCPT TO:<x@remote.example>\r\n", kOK + kOK},
                                 {"RCPT TO:<y@remote.example>\r\n", kTooManyRecipients},
                                 // One already named is no new recipient, even at the bound.
                                 {"RCPT TO:<Ann@local.test>\r\n", kOK},
                                 {"DATA\r\nx\r\n.\r\n", kData + kOK}});
  TEnvelope envelope;
  ASSERT_EQ(ReadEnvelope(folders, server->LastQueueFile(), envelope), TEnvelopeStatus::Ok);
  // Only the first spelling of each recipient is kept, in the order they were named.
  EXPECT_EQ(envelope.recipients, (std::vector<std::string>{"joe@local.test", "ann@local.test", "x@remote.example"}));
  // The next transaction starts with no recipients.
  EXPECT_EQ(testing::Exchange(*server, "MAIL FROM:<a@b.example>\r\nRCPT TO:<joe@local.test>\r\n"), kOK + kOK);
}

TEST_F(SmtpServerTest, ShortStorageAnswers452AndKeepsTheSession) {
  // The lambda reads this variable by reference, so each change below alters what the server sees
  // at its next command.
  int64_t free = 1000;
  TMailEnvironment environment = Environment();
  environment.freeSpace = [&free] { return free; };
  auto server = testing::NewSmtpServer(environment, "127.0.0.1");
  const std::string envelope = "MAIL FROM:<a@b.example>\r\nRCPT TO:<joe@local.test>\r\nDATA\r\n";
  // Below the floor: refused at MAIL, so RCPT and DATA have no transaction.
  testing::RunDialogue(*server, {{"", kGreeting},
                                 {envelope, kNoStorage + kBadSequenceMail + kBadSequenceMail},
                                 {"NOOP\r\n", kOK}});
  // Room again at MAIL, gone at DATA: 452 there, and the transaction may try again.
  free = limits.minFreeSpace;
  // Free space exactly at the floor counts as room.
  EXPECT_EQ(testing::Exchange(*server, "MAIL FROM:<a@b.example>\r\nRCPT TO:<joe@local.test>\r\n"), kOK + kOK);
  free = limits.minFreeSpace - 1;
  EXPECT_EQ(testing::Exchange(*server, "DATA\r\n"), kNoStorage);
  free = -1;  // cannot be told: not refused for that
  EXPECT_EQ(testing::Exchange(*server, "DATA\r\n"), kData);
  // The queue folder becomes a plain file while the data comes: the file cannot be made.
  std::filesystem::remove_all(folders.queue);
  // The queue path ends with a separator. Dropping it names the folder itself, so a plain file now
  // stands where the folder was.
  testing::WriteFileBytes(folders.queue.substr(0, folders.queue.size() - 1), "x");
  bool ended = false;
  // A failed queue file is answered with 452 and does not end the session.
  EXPECT_EQ(testing::Exchange(*server, "body\r\n.\r\n", &ended), kNoStorage);
  EXPECT_FALSE(ended);
  // While the folder is still a file, MAIL and RCPT pass but DATA is refused with 452.
  EXPECT_EQ(testing::Exchange(*server, envelope), kOK + kOK + kNoStorage);
  // Nothing has been queued yet, so the queue was never woken.
  EXPECT_EQ(wakes.load(), 0);
  // Storage back: the message is taken. The shortage was logged once when it began and once
  // when it ended, not for each refusal.
  std::filesystem::remove(folders.queue.substr(0, folders.queue.size() - 1));
  std::filesystem::create_directories(folders.queue);
  // The transaction from before survives a 452 at DATA, so DATA alone now queues the message.
  EXPECT_EQ(testing::Exchange(*server, "DATA\r\nbody\r\n.\r\n"), kData + kOK);
  EXPECT_EQ(wakes.load(), 1);
  // The fixture's SetUp opened this log, so the server's storage messages land here.
  const std::string log = testing::FileBytes(temp.Path() + "mail.log");
  size_t shortLines = 0;
  for (size_t at = log.find("short of storage"); at != std::string::npos; at = log.find("short of storage", at + 1)) {
    ++shortLines;
  }
  EXPECT_EQ(shortLines, 1u) << log;
  EXPECT_NE(log.find("has room again"), std::string::npos) << log;
}

TEST_F(SmtpServerTest, ConfiguredRelayNetworksMayRelay) {
  TMailEnvironment environment = Environment();
  environment.relayNetworks = "10.1.0.0/16, 2001:db8::/32";
  for (const auto& [peer, relay] : std::vector<std::pair<std::string, bool>>{
           {"10.1.200.3", true}, {"10.2.0.1", false}, {"127.0.0.1", false}, {"2001:db8::7", true}}) {
    SCOPED_TRACE(peer);
    auto server = testing::NewSmtpServer(environment, peer);
    testing::RunDialogue(*server, {{"", kGreeting},
                                   {"MAIL FROM:<a@b.example>\r\n", kOK},
                                   {"RCPT TO:<x@remote.example>\r\n", relay ? kOK : kRelayDenied}});
  }
}

// A session that collects refusals (guessed recipients, garbage) is closed with 421 at the
// bound, without its farewell; temporary refusals (4xx) are the server's limits and do not count.
TEST_F(SmtpServerTest, ASessionIsClosedAfterTooManyRefusedCommands) {
  const std::string kClosed =
      "421 mx.test SMTP service not available, closing transmissing channel (20 commands refused)\r\n";
  // With a bound of 1, every RCPT after joe gets 452, which lets the test send many temporary
  // refusals first.
  limits.recipients = 1;
  struct TCase {
    const char* name;
    const char* peer;
    std::string command;  // sent again and again after the opening
    std::string refused;  // its reply
  };
  // The recipient cases use a public peer so that RCPT is refused. The other two use loopback,
  // since what they send is refused from any peer.
  const std::vector<TCase> cases = {
      {"unknown recipients", "192.0.2.7", "RCPT TO:<guess@local.test>\r\n", kNoSuchRecipient},
      {"relaying", "192.0.2.7", "RCPT TO:<x@remote.example>\r\n", kRelayDenied},
      {"unknown commands", "127.0.0.1", "EHLO c\r\n", kNotImplemented},
      {"syntax", "127.0.0.1", "RCPT TO:\r\n", kSyntax},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = NewServer(c.peer);
    testing::RunDialogue(*server, {{"", kGreeting},
                                   {"MAIL FROM:<a@b.example>\r\n", kOK},
                                   {"RCPT TO:<joe@local.test>\r\n", kOK}});
    // Past the recipient bound: 452, which does not count.
    for (int i = 0; i < 30; ++i) {
      // Thirty 452 replies, more than the refusal bound, must not close the session.
      ASSERT_EQ(testing::Exchange(*server, "RCPT TO:<dup@local.test>\r\n"), kTooManyRecipients);
    }
    // kMaxRefusals - 1 refusals leave the session open. The next one reaches the bound.
    for (int i = 1; i < TSMTPServer::kMaxRefusals; ++i) {
      bool ended = false;
      ASSERT_EQ(testing::Exchange(*server, c.command, &ended), c.refused) << i;
      ASSERT_FALSE(ended) << i;
    }
    bool ended = false;
    // The refusal that reaches the bound is answered and followed by 421. The NOOP in the same
    // read round gets no reply.
    EXPECT_EQ(testing::Exchange(*server, c.command + "NOOP\r\n", &ended), c.refused + kClosed)
        << "nothing after the bound is answered";
    EXPECT_TRUE(ended);
    // After a 421 close, Farewell writes nothing and returns false.
    EXPECT_FALSE(server->Farewell());
  }
}

TEST_F(SmtpServerTest, FarewellAndIdleMinutes) {
  auto server = NewServer();
  // A session that is still open says 221 on Farewell and returns true.
  EXPECT_TRUE(server->Farewell());
  EXPECT_EQ(server->Output().GetText(), kBye);
  // Cleared so that the next replies do not mix with the 221.
  server->Output().Clear();
  const std::vector<std::pair<std::string, int>> idle = {
      {"HELO c\r\n", 2}, {"MAIL FROM:<a@b.example>\r\n", 5}, {"RCPT TO:<joe@local.test>\r\n", 5},
      {"DATA\r\n", 10}, {"x\r\n.\r\n", 10}, {"RSET\r\n", 2}, {"VRFY joe\r\n", 5}, {"NOOP\r\n", 2}};
  for (const auto& [command, minutes] : idle) {
    testing::Exchange(*server, command);
    EXPECT_EQ(server->IdleMinutes(), minutes) << command;
  }
}

TEST(SmtpPathArgument, Forms) {
  struct TCase {
    const char* argument;
    const char* keyword;
    bool ok;
    const char* path;
    bool nullPath;
  };
  const std::vector<TCase> cases = {
      {"FROM:<a@b.example>", "FROM", true, "a@b.example", false},
      {"from:<a@b.example>", "FROM", true, "a@b.example", false},
      {"FROM: <a@b.example>", "FROM", true, "a@b.example", false},
      {"FROM:<>", "FROM", true, "", true},
      {"FROM:<a@b.example> SIZE=10 BODY=8BITMIME", "FROM", true, "a@b.example", false},
      {"FROM:a@b.example", "FROM", true, "a@b.example", false},
      {"TO:<joe@local.test>", "TO", true, "joe@local.test", false},
      {"To:<postmaster>", "TO", true, "postmaster", false},
      {"FROM <a@b.example>", "FROM", false, "", false},
      {"FROM:", "FROM", false, "", false},
      {"FROM:<a@b.example", "FROM", false, "", false},
      {"FROM:<a\tb@c>", "FROM", false, "", false},
      {"FROM:<a\x7f@c>", "FROM", false, "", false},
      {"TO:<a@b.example>", "FROM", false, "", false},
      {"FROMX:<a@b.example>", "FROM", false, "", false},
      {"", "TO", false, "", false},
  };
  for (const TCase& c : cases) {
    // Set to a marker so that a case which leaves it alone would show. It is only checked on
    // success.
    std::string path = "unchanged";
    bool nullPath = false;
    // Each example is traced: the keyword matches in any letter case, and a space after the colon
    // is allowed. Parameters after ">" are dropped and angle brackets may be left out. A missing
    // colon, a missing ">", tab or DEL in the path, or a different or longer keyword fails.
    const bool ok = ParsePathArgument(c.argument, c.keyword, path, nullPath) == TPathResult::Ok;
    EXPECT_EQ(ok, c.ok) << c.argument;
    if (ok) {
      EXPECT_EQ(path, c.path) << c.argument;
      EXPECT_EQ(nullPath, c.nullPath) << c.argument;
    }
  }
}

TEST(ClientNetworks, DefaultIsLoopbackOnly) {
  TClientNetworks networks;
  ASSERT_TRUE(networks.Parse(kDefaultRelayNetworks));
  const std::vector<std::pair<const char*, bool>> cases = {
      {"127.0.0.1", true},        {"127.255.1.2", true},     {"::1", true},          {"[::1]", true},
      {"::ffff:127.0.0.1", true}, {"10.0.0.1", false},       {"172.16.0.1", false},  {"192.168.0.1", false},
      {"fc00::1", false},         {"::ffff:8.8.8.8", false}, {"128.0.0.1", false},   {"::2", false},
      {"", false},                {"localhost", false},      {"127.0.0.1.example", false},
  };
  for (const auto& [address, trusted] : cases) EXPECT_EQ(networks.Contains(address), trusted) << address;
}

TEST(ClientNetworks, ConfiguredListsAndTheirBadEntries) {
  struct TCase {
    const char* text;
    bool ok;
    const char* bad;
    std::vector<std::pair<const char*, bool>> addresses;
  };
  const std::vector<TCase> cases = {
      {"10.0.0.0/8,192.168.1.0/24; 172.16.0.0/12", true, "",
       {{"10.9.8.7", true}, {"11.0.0.1", false}, {"192.168.1.99", true}, {"192.168.2.1", false},
        {"172.31.255.255", true}, {"172.32.0.1", false}, {"::ffff:10.1.1.1", true}}},
      {"203.0.113.5", true, "", {{"203.0.113.5", true}, {"203.0.113.6", false}}},
      {"10.200.0.0/30", true, "", {{"10.200.0.3", true}, {"10.200.0.4", false}}},
      {"0.0.0.0/0", true, "", {{"8.8.8.8", true}, {"2001:db8::1", false}}},
      {"fd00::/8 ::1", true, "", {{"fd12::1", true}, {"fe80::1", false}, {"::1", true}, {"127.0.0.1", false}}},
      {"192.168.0.0/33 bogus 10.0.0.0/8 1.2.3.4/ ::/129 5.6.7.8/x", false,
       "192.168.0.0/33 bogus 1.2.3.4/ ::/129 5.6.7.8/x", {{"10.1.2.3", true}, {"192.168.0.1", false}, {"1.2.3.4", false}}},
      {"", true, "", {{"127.0.0.1", false}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    TClientNetworks networks;
    std::string bad = "unchanged";
    EXPECT_EQ(networks.Parse(c.text, &bad), c.ok);
    // Bad entries are reported in their original order, joined by single spaces. When every entry
    // is good, the marker is replaced by an empty string.
    EXPECT_EQ(bad, c.bad);
    for (const auto& [address, inside] : c.addresses) EXPECT_EQ(networks.Contains(address), inside) << address;
  }
}

}  // namespace
}  // namespace tovenmarsh::mail
