// TCPRead and TCPWrite over loopback: every status code, terminator, count and length-prefix
// framing that arrives in pieces, and the bound on what one read may collect.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/manager_thread.h"
#include "core/sockets.h"
#include "core/tcp_buffer.h"
#include "platform/socket.h"
#include "platform/stream.h"
#include "support/temp_folder.h"
#include "platform/tick.h"

namespace tovenmarsh::core {
namespace {

// A connected loopback pair: `server` is read by the code under test, `peer` is the far end.
class TcpIo : public ::testing::Test {
 protected:
  // Binding to port 0 lets the system choose a free port, and LocalEndpoint reads that port back
  // so the peer can connect to it on loopback. The listener is closed once the single connection
  // is accepted, because nothing else connects. An ASSERT failing here returns only from SetUp,
  // not from the test.
  void SetUp() override {
    StartSockets();  // also clears the interrupt a previous stop left set
    const TSocket listener = platform::CreateTcpSocket();
    ASSERT_TRUE(platform::BindAnyAddress(listener, 0));
    ASSERT_TRUE(platform::ListenOn(listener, 1));
    uint32_t address = 0;
    uint16_t port = 0;
    ASSERT_TRUE(platform::LocalEndpoint(listener, address, port));
    peer = platform::CreateTcpSocket();
    uint32_t loopback = 0;
    platform::TextToAddress("127.0.0.1", loopback);
    ASSERT_EQ(platform::ConnectWithTimeout(peer, loopback, port, 2000, -1), 0);
    server = platform::AcceptConnection(listener);
    ASSERT_NE(server, kInvalidSocket);
    platform::CloseSocketHandle(listener);
    timeouts.firstReadWait = 5;
  }
  // The writer thread is joined before the handles close, so it never sends on a peer that has
  // been closed under it. ReadsAreBoundedByTheMaximum calls TearDown and SetUp itself to get a
  // fresh pair for each case.
  void TearDown() override {
    if (writer.joinable()) writer.join();
    if (peer != kInvalidSocket) platform::CloseSocketHandle(peer);
    if (server != kInvalidSocket) platform::CloseSocketHandle(server);
    StopSockets();
  }

  // Sends the pieces from another thread with a pause between them.
  void SendPieces(std::vector<std::string> pieces) {
    // The pieces are moved into the thread so the caller's vector may go out of scope. Each piece
    // is sent whole, looping over partial sends. The pause between pieces lets each piece tend to
    // arrive on its own, which is what makes a read see framing split across arrivals.
    writer = std::thread([this, pieces = std::move(pieces)] {
      for (const std::string& piece : pieces) {
        size_t sent = 0;
        while (sent < piece.size()) {
          const ssize_t n = platform::SendSome(peer, piece.data() + sent, piece.size() - sent);
          // A failed or zero send ends the thread quietly, for example once the server side has
          // closed.
          if (n <= 0) return;
          sent += static_cast<size_t>(n);
        }
        platform::Sleep(30);
      }
    });
  }

  // Collects from the peer until count bytes arrive, the wait stops being Ready, or a receive
  // returns zero or an error, so it can return fewer than count bytes.
  std::string PeerReceive(size_t count) {
    std::string got;
    char buf[4096];
    while (got.size() < count &&
           platform::WaitSocket(peer, false, 5000000, -1) == platform::TSocketWait::Ready) {
      const ssize_t n = platform::ReceiveSome(peer, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  TSocket server = kInvalidSocket;
  TSocket peer = kInvalidSocket;
  // One buffer and one spec are shared by the successive reads and writes in a test; tests call
  // Clear or reset spec between uses where the leftovers would matter.
  TTCPBuffer buffer;
  TReadSpec spec;
  // Only firstReadWait is changed from the defaults in SetUp; tests change other waits themselves.
  TTimeouts timeouts = DefaultTimeouts();
  std::thread writer;
};

// The body holds "\r\n\r\n" and "\r\n..\r\n", and neither one is the terminator. The real
// terminator comes split over the last four pieces ("\r\n" from "..\r"+"\n", then "." and "\r" and
// "\n"), so the read must keep a partial match across arrivals. The expected text ends with the
// terminator, so the read keeps it in the buffer.
TEST_F(TcpIo, TerminatorReadWaitsForTheWholeTerminatorAcrossPieces) {
  spec.terminator = "\r\n.\r\n";
  SendPieces({"Subject: x\r\n", "\r\nbody\r\n", "..\r", "\n.", "\r", "\n"});
  TCPRead(server, buffer, spec, nullptr, timeouts);
  EXPECT_EQ(buffer.Status(), ssOK);
  EXPECT_EQ(buffer.GetText(), "Subject: x\r\n\r\nbody\r\n..\r\n.\r\n");
}

// The prefix is 4 bytes big-endian, 00 00 01 00 = 256, sent as 2, 1 and 1 bytes. The last piece
// carries the frame's final 156 bytes plus a whole second frame (prefix 3, then "abc"). The read
// stores the length in spec.count and only the payload in the buffer.
TEST_F(TcpIo, LengthPrefixArrivingInPiecesReadsExactlyOneFrame) {
  spec.lengthPrefix = true;
  const std::string payload(256, 'p');
  SendPieces({std::string("\0\0", 2), std::string("\1", 1), std::string("\0", 1), payload.substr(0, 100),
              payload.substr(100) + std::string("\0\0\0\3", 4) + "abc"});
  TCPRead(server, buffer, spec, nullptr, timeouts);
  EXPECT_EQ(buffer.Status(), ssOK);
  EXPECT_EQ(spec.count, 256);
  EXPECT_EQ(buffer.GetText(), payload) << "the read stops at the end of its frame";
  buffer.Clear();
  // The second frame arrived together with the end of the first, yet it is returned whole by the
  // next read.
  TCPRead(server, buffer, spec, nullptr, timeouts);
  EXPECT_EQ(buffer.Status(), ssOK);
  EXPECT_EQ(spec.count, 3);
  EXPECT_EQ(buffer.GetText(), "abc");
}

// With count 10 the read takes "01234" plus the first five bytes of the second piece and leaves
// "ABCDE" unread.
TEST_F(TcpIo, CountReadStopsAtTheCount) {
  spec.count = 10;
  SendPieces({"01234", "56789ABCDE"});
  TCPRead(server, buffer, spec, nullptr, timeouts);
  EXPECT_EQ(buffer.GetText(), "0123456789");
  buffer.Clear();
  // Count 0 is a plain read of whatever is there.
  spec.count = 0;
  // Joining first makes sure all of "ABCDE" has been sent before the second read.
  writer.join();
  TCPRead(server, buffer, spec, nullptr, timeouts);
  EXPECT_EQ(buffer.GetText(), "ABCDE");
}

// Every case uses maximum 100. Prefix ff ff ff ff is far too large, and prefix 0x65 = 101 is one
// byte over. A terminator not found within 300 bytes passes the limit, and so does count 101. The
// last case sends nothing but fills the buffer to the maximum first. Each case must fail with its
// own error text, and the buffer must never grow past 100.
TEST_F(TcpIo, ReadsAreBoundedByTheMaximum) {
  const struct {
    bool lengthPrefix;
    std::string terminator;
    int64_t count;
    std::string sent;
    const char* error;
  } cases[] = {
      {true, "", 0, std::string("\xff\xff\xff\xff", 4), "TCP_Read.length_prefix: Message too long"},
      {true, "", 0, std::string("\0\0\0\x65", 4), "TCP_Read.length_prefix: Message too long"},
      {false, "\r\n", 0, std::string(300, 'x') + "\r\n", "TCP_Read.terminator: Message too long"},
      {false, "", 101, std::string(101, 'x'), "TCP_Read.count: Message too long"},
      {false, "", 0, "", "TCP_Read.limit: Message too long"},  // the buffer is already full
  };
  for (const auto& c : cases) {
    // A fresh connection per case, so unread bytes from one case cannot reach the next.
    TearDown();
    SetUp();
    // Reset to defaults so a field set by an earlier case does not leak into this one.
    spec = TReadSpec{};
    spec.lengthPrefix = c.lengthPrefix;
    spec.terminator = c.terminator;
    spec.count = c.count;
    spec.maximum = 100;
    SendPieces({c.sent});
    buffer.Clear();
    // Preloaded to exactly the maximum, so the read fails at the limit before any data comes.
    if (c.sent.empty()) buffer.AddText(std::string(100, 'f'));
    TCPRead(server, buffer, spec, nullptr, timeouts);
    EXPECT_EQ(buffer.Status(), ssSocketError) << c.error;
    EXPECT_EQ(buffer.ErrorText(), c.error);
    EXPECT_LE(buffer.Length(), 100u);
  }
}

// Each writer.join() before the next SendPieces matters: assigning a new thread to a std::thread
// that is still joinable calls std::terminate.
TEST_F(TcpIo, EveryReadStatus) {
  // 0: data.
  SendPieces({"hello"});
  TCPRead(server, buffer, spec, nullptr, timeouts);
  EXPECT_EQ(buffer.Status(), ssOK);
  EXPECT_EQ(buffer.GetText(), "hello");
  writer.join();

  // 1: silence for the first-read wait; with a wait of 0 nothing is read and all is well.
  timeouts.firstReadWait = 1;
  buffer.Clear();
  TCPRead(server, buffer, spec, nullptr, timeouts);
  EXPECT_EQ(buffer.Status(), ssTimeout);
  timeouts.firstReadWait = 0;
  TCPRead(server, buffer, spec, nullptr, timeouts);
  EXPECT_EQ(buffer.Status(), ssOK);
  EXPECT_FALSE(buffer.HasData());
  timeouts.firstReadWait = 5;

  // 5: the progress hook cancels.
  SendPieces({"more"});
  // The hook gets the byte count and whether it is reading; returning true cancels, and here it
  // does so on any read progress.
  TCPRead(server, buffer, spec, [](size_t, bool reading) { return reading; }, timeouts);
  EXPECT_EQ(buffer.Status(), ssCancelled);
  writer.join();

  // 5: the framework's interrupt (as at shut-down).
  InterruptSockets();
  TCPRead(server, buffer, spec, nullptr, timeouts);
  EXPECT_EQ(buffer.Status(), ssCancelled);

  // 4: no socket, or a descriptor that is no socket.
  TCPRead(kInvalidSocket, buffer, spec, nullptr, timeouts);
  EXPECT_EQ(buffer.Status(), ssSocketError);
  EXPECT_EQ(buffer.ErrorText(), "INVALID_SOCKET");
  StopSockets();
  StartSockets();
  // A descriptor number assumed not to be open; the error text carries the call path and the
  // system's message.
  TCPRead(100000, buffer, spec, nullptr, timeouts);
  EXPECT_EQ(buffer.Status(), ssSocketError);
  EXPECT_EQ(buffer.ErrorText(), "TCP_Read_level_1.winsock.select_1: Socket operation on non-socket");

  // 3: the peer closes.
  platform::CloseSocketHandle(peer);
  // Cleared so TearDown does not close it a second time.
  peer = kInvalidSocket;
  TCPRead(server, buffer, spec, nullptr, timeouts);
  EXPECT_EQ(buffer.Status(), ssConnectionClosed);
}

TEST_F(TcpIo, ResetReadsAsStatus2AndWritesFail) {
  // Linger on with a zero timeout makes the close send a reset instead of a normal close.
  ASSERT_TRUE(platform::SetLinger(peer, true, 0));
  platform::CloseSocketHandle(peer);
  peer = kInvalidSocket;
  TCPRead(server, buffer, spec, nullptr, timeouts);
  EXPECT_EQ(buffer.Status(), ssConnectionReset);
  buffer.AddText("data");
  TCPWrite(server, buffer, spec, nullptr, timeouts);
  // By the time of the write the stack may report either the reset or a closed connection, so both
  // are accepted.
  EXPECT_TRUE(buffer.Status() == ssConnectionReset || buffer.Status() == ssConnectionClosed)
      << int(buffer.Status());
}

TEST_F(TcpIo, WritesWithPrefixInvalidEmptyCancelAndTimeout) {
  buffer.AddText("abc");
  spec.lengthPrefix = true;
  // The write prefixes the 3-byte text with its length as 4 bytes big-endian, 7 bytes in all.
  TCPWrite(server, buffer, spec, nullptr, timeouts);
  EXPECT_EQ(buffer.Status(), ssOK);
  EXPECT_EQ(PeerReceive(7), std::string("\0\0\0\3abc", 7));
  spec.lengthPrefix = false;

  TCPWrite(kInvalidSocket, buffer, spec, nullptr, timeouts);
  EXPECT_EQ(buffer.Status(), ssSocketError);
  EXPECT_EQ(buffer.ErrorText(), "INVALID_SOCKET");

  TTCPBuffer empty;
  empty.SetStatus(ssTimeout);
  TCPWrite(server, empty, spec, nullptr, timeouts);
  EXPECT_EQ(empty.Status(), ssTimeout) << "an empty buffer sends nothing and keeps its status";

  size_t reported = 0;
  // The buffer still holds "abc". The hook sums only write progress and returns true, which
  // cancels. The peer still gets all three bytes, so the cancel happens after they were sent.
  TCPWrite(server, buffer, spec, [&](size_t n, bool reading) { reported += reading ? 0 : n; return true; },
           timeouts);
  EXPECT_EQ(buffer.Status(), ssCancelled);
  EXPECT_GT(reported, 0u);
  EXPECT_EQ(PeerReceive(3), "abc");

  // The peer reads nothing: once the socket buffers are full the write waits out its time.
  timeouts.writeWait = 1;
  TTCPBuffer big;
  big.AddText(std::string(64 * 1024 * 1024, 'b'));
  TCPWrite(server, big, spec, nullptr, timeouts);
  EXPECT_EQ(big.Status(), ssTimeout);
}

// A range of a file goes out byte for byte, straight from the file; a file that ends before
// the range does is a socket error, not a silent short body.
TEST_F(TcpIo, SendFileSendsTheRangeOfTheFile) {
  testing::TempFolder folder;
  // 3 MiB + 17 bytes from a linear congruential generator, keeping the top byte, so no short
  // repeating pattern could hide an offset mistake.
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  uint32_t x = 12345;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  folder.Write("file.bin", bytes);
  platform::TFileStream file(folder.Path() + "file.bin", platform::fmOpenRead);
  const int64_t offset = 1000;
  // The range runs from byte 1000 to the end of the file.
  const int64_t count = static_cast<int64_t>(bytes.size()) - offset;
  std::string got;
  // The peer reads on its own thread so the send is not held up by full socket buffers.
  std::thread reader([&] { got = PeerReceive(static_cast<size_t>(count)); });
  size_t reported = 0;
  // The hook returns false to keep going; its sum must equal count, so every byte is reported
  // exactly once.
  TCPSendFile(server, buffer, file.Handle(), offset, count, [&](size_t n, bool) { reported += n; return false; },
              timeouts);
  reader.join();
  EXPECT_EQ(buffer.Status(), ssOK);
  EXPECT_EQ(reported, static_cast<size_t>(count));
  EXPECT_EQ(got.size(), static_cast<size_t>(count));
  EXPECT_TRUE(got == bytes.substr(static_cast<size_t>(offset))) << "the bytes differ from the file";

  std::thread tail([&] { got = PeerReceive(17); });
  // Only 17 bytes remain from the offset but 100 are asked for: the 17 still arrive, and then the
  // status becomes a socket error.
  TCPSendFile(server, buffer, file.Handle(), static_cast<int64_t>(bytes.size()) - 17, 100, nullptr, timeouts);
  tail.join();
  EXPECT_EQ(buffer.Status(), ssSocketError);
  EXPECT_EQ(got, bytes.substr(bytes.size() - 17));
}

}  // namespace
}  // namespace tovenmarsh::core
