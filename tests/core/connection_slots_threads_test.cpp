// The connection framework over loopback: what a peer can do to one connection
// (half-close after its request, failing greetings and protocol objects) must neither lose an
// answer that is due nor keep a slot of the listener.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/manager_thread.h"
#include "core/sockets.h"
#include "core/system_parameters.h"
#include "core/tcp_server.h"
#include "core/worker_threads.h"
#include "platform/socket.h"
#include "platform/tick.h"
#include "support/sockets_fixture.h"

namespace tovenmarsh::core {
namespace {

using testing::Eventually;

struct Behaviour {
  int greetingDelayMs = 0;     // the greeting is slow: the peer's bytes are all there when it ends
  bool greetingRaises = false;
  std::atomic<bool> factoryRaises{false};
  bool plainRounds = false;  // one read round at a time, lines gathered by the object itself
  int readWaitSeconds = 1;
  int pauseMs = 0;  // a line "PAUSE" is answered after a pause of the server's own (a login penalty)
  bool takesTurns = false;  // gives way after a reply when asked to, saying "turn" before it
  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
};

// Answers "echo <line>" for every complete line; greets with "hello" and leaves with "bye".
class TEchoServer : public TTCPServer {
 public:
  explicit TEchoServer(Behaviour& behaviour) : behaviour_(behaviour) {
    if (!behaviour.plainRounds) ReadSpec().terminator = "\r\n";
    Timeouts().firstReadWait = behaviour.readWaitSeconds;
    ++behaviour_.created;
  }
  ~TEchoServer() override { ++behaviour_.destroyed; }
  bool Greeting() override {
    if (behaviour_.greetingDelayMs > 0) platform::Sleep(static_cast<uint32_t>(behaviour_.greetingDelayMs));
    if (behaviour_.greetingRaises) throw platform::Exception("greeting failed");
    Output().AddText("hello\r\n");
    return true;
  }
  bool Farewell() override {
    Output().AddText("bye\r\n");
    return true;
  }

 protected:
  bool Execute() override {
    pending_ += Input().GetText();
    for (size_t end = pending_.find("\r\n"); end != std::string::npos; end = pending_.find("\r\n")) {
      if (pending_.compare(0, end, "PAUSE") == 0) PauseGivingWay(behaviour_.pauseMs);
      const bool last = pending_.find("\r\n", end + 2) == std::string::npos;
      // Like an HTTP keep-alive reply with Connection: close: the client learns it from the
      // reply itself, before it would send more.
      if (last && behaviour_.takesTurns && pending_.size() == end + 2 && ShouldGiveWay()) {
        Output().AddText("turn\r\n");
        SetClose(true);
      }
      Output().AddText("echo " + pending_.substr(0, end + 2));
      pending_.erase(0, end + 2);
    }
    return true;
  }

 private:
  Behaviour& behaviour_;
  std::string pending_;
};

TTCPServerClass EchoServerClass(Behaviour& behaviour) {
  return TTCPServerClass{"TEchoServer",
                         [&behaviour] {
                           if (behaviour.factoryRaises) throw platform::Exception("no protocol object");
                           return std::unique_ptr<TTCPServer>(new TEchoServer(behaviour));
                         }};
}

// The peer: raw socket calls, so that it can half-close.
class Peer {
 public:
  explicit Peer(int port, const char* source = nullptr) : fd_(platform::CreateTcpSocket()) {
    uint32_t loopback = 0;
    platform::TextToAddress("127.0.0.1", loopback);
    if (source != nullptr) {  // another loopback address: another client host
      sockaddr_in from{};
      from.sin_family = AF_INET;
      platform::TextToAddress(source, from.sin_addr.s_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    connected_ = platform::ConnectWithTimeout(fd_, loopback, static_cast<uint16_t>(port), 5000, -1) == 0;
  }
  ~Peer() { platform::CloseSocketHandle(fd_); }
  bool Connected() const { return connected_; }
  void Send(const std::string& text) { platform::SendSome(fd_, text.data(), text.size()); }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Everything the server sends until it closes (or nothing comes for ms).
  std::string ReadAll(int ms = 5000) {
    std::string all;
    char buf[1024];
    while (platform::WaitSocket(fd_, false, int64_t{ms} * 1000, -1) == platform::TSocketWait::Ready) {
      const ssize_t n = platform::ReceiveSome(fd_, buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    return all;
  }
  // What the server sends until text has come (or it closes, or nothing comes for ms).
  std::string ReadUntil(const std::string& text, int ms) {
    std::string all;
    char buf[1024];
    while (all.find(text) == std::string::npos &&
           platform::WaitSocket(fd_, false, int64_t{ms} * 1000, -1) == platform::TSocketWait::Ready) {
      const ssize_t n = platform::ReceiveSome(fd_, buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    return all;
  }
  void Close() {
    platform::CloseSocketHandle(fd_);
    fd_ = kInvalidSocket;
  }
  // Whether the server closes the connection within ms (what it sends first is dropped).
  bool ClosedByServer(int ms = 5000) {
    char buf[1024];
    while (platform::WaitSocket(fd_, false, int64_t{ms} * 1000, -1) == platform::TSocketWait::Ready) {
      if (platform::ReceiveSome(fd_, buf, sizeof buf) <= 0) return true;
    }
    return false;
  }

 private:
  TSocket fd_;
  bool connected_ = false;
};

class ConnectionSlots : public testing::SocketsTest {
 protected:
  int Listen(Behaviour& behaviour, int maxConnections) {
    return StartTCPServer(0, EchoServerClass(behaviour), maxConnections, 5).WaitListening(5000);
  }

  // The protocol objects use these until the stop has ended every connection thread.
  Behaviour behaviours[2];
};

// Data that arrives with the peer's FIN (half-close) is still answered, then the farewell.
TEST_F(ConnectionSlots, ARequestFollowedByAHalfCloseIsStillAnswered) {
  for (const bool plainRounds : {false, true}) {
    SCOPED_TRACE(plainRounds ? "plain rounds" : "terminator");
    Behaviour& behaviour = behaviours[plainRounds ? 1 : 0];
    behaviour.greetingDelayMs = 200;
    behaviour.plainRounds = plainRounds;
    const int port = Listen(behaviour, 10);
    ASSERT_GT(port, 0);
    Peer peer(port);
    ASSERT_TRUE(peer.Connected());
    peer.Send("ECHO one\r\n");
    peer.ShutdownWrite();  // the peer has said all it will say, and waits for the answer
    EXPECT_EQ(peer.ReadAll(), "hello\r\necho ECHO one\r\nbye\r\n");
  }
}

TEST_F(ConnectionSlots, FailingGreetingsAndFactoriesGiveTheirSlotBack) {
  Behaviour& behaviour = behaviours[0];
  behaviour.greetingRaises = true;
  const int port = Listen(behaviour, 1);
  ASSERT_GT(port, 0);
  for (int i = 0; i < 3; ++i) {
    Peer peer(port);
    ASSERT_TRUE(peer.Connected());
    EXPECT_EQ(peer.ReadAll(), "") << "a greeting that raises ends the connection at once";
  }
  EXPECT_TRUE(Eventually([&] { return behaviour.destroyed == 3; }));
  EXPECT_NE(folder.Read("test.log").find("greeting failed"), std::string::npos);
  behaviour.greetingRaises = false;
  behaviour.factoryRaises = true;
  for (int i = 0; i < 3; ++i) {
    Peer peer(port);
    EXPECT_EQ(peer.ReadAll(), "") << "no protocol object: the accepted socket is closed";
  }
  EXPECT_NE(folder.Read("test.log").find("no protocol object in ServerListenThread"), std::string::npos);
  behaviour.factoryRaises = false;
  Peer served(port);
  served.Send("ECHO x\r\n");
  const std::string answer = served.ReadAll(3000);
  EXPECT_EQ(answer.substr(0, 20), "hello\r\necho ECHO x\r\n") << "the one slot is free again";
}

// The idle release runs once the last open connection has ended, not while another is still
// served; one that raises is logged and the listener goes on serving.
TEST_F(ConnectionSlots, TheLastConnectionToEndRunsTheIdleRelease) {
  std::atomic<int> releases{0};
  std::atomic<bool> raise{false};
  SetIdleRelease([&] {
    ++releases;
    if (raise) throw platform::Exception("release failed");
  });
  struct TUnset {
    ~TUnset() { SetIdleRelease(nullptr); }
  } unset;
  Behaviour& behaviour = behaviours[0];
  behaviour.readWaitSeconds = 60;
  const int port = Listen(behaviour, 4);
  ASSERT_GT(port, 0);
  {
    Peer first(port);
    Peer second(port);
    ASSERT_TRUE(first.Connected() && second.Connected());
    first.Send("ECHO a\r\n");
    second.Send("ECHO b\r\n");
    // Both taken in (a connection counts from its accept) before the first one ends.
    ASSERT_TRUE(Eventually([&] { return behaviour.created == 2; }));
    first.ShutdownWrite();
    EXPECT_EQ(first.ReadAll(), "hello\r\necho ECHO a\r\nbye\r\n");
    EXPECT_TRUE(Eventually([&] { return behaviour.destroyed == 1; }));
    EXPECT_EQ(releases, 0) << "another connection is still open";
    second.ShutdownWrite();
    EXPECT_EQ(second.ReadAll(), "hello\r\necho ECHO b\r\nbye\r\n");
  }
  EXPECT_TRUE(Eventually([&] { return releases == 1; }));
  raise = true;
  {
    Peer third(port);
    third.Send("ECHO c\r\n");
    third.ShutdownWrite();
    EXPECT_EQ(third.ReadAll(), "hello\r\necho ECHO c\r\nbye\r\n");
  }
  EXPECT_TRUE(Eventually([&] { return releases == 2; }));
  EXPECT_TRUE(Eventually([&] { return folder.Read("test.log").find("release failed") != std::string::npos; }));
  Peer fourth(port);
  fourth.Send("ECHO d\r\n");
  fourth.ShutdownWrite();
  EXPECT_EQ(fourth.ReadAll(), "hello\r\necho ECHO d\r\nbye\r\n");
}

// Every slot taken by connections waiting on their clients: a new client gets the slot of the
// one that has waited longest since it was opened or last answered, and the others go on.
TEST_F(ConnectionSlots, ANewClientTakesTheSlotOfTheLongestWaitingConnection) {
  Behaviour& behaviour = behaviours[0];
  behaviour.readWaitSeconds = 60;
  const int port = StartTCPServer(0, EchoServerClass(behaviour), 2, 5, 0, true).WaitListening(5000);
  ASSERT_GT(port, 0);
  Peer first(port);
  ASSERT_EQ(first.ReadAll(800), "hello\r\n");
  Peer second(port);
  ASSERT_EQ(second.ReadAll(800), "hello\r\n");
  second.Send("half a line");
  first.Send("ECHO a\r\n");  // answered after second opened: second has waited longer
  ASSERT_EQ(first.ReadAll(800), "echo ECHO a\r\n");
  first.Send("half");
  platform::Sleep(static_cast<uint32_t>(kDropAfter.count()) + 300);
  Peer third(port);
  EXPECT_EQ(third.ReadAll(800).substr(0, 7), "hello\r\n") << "served in the slot made free";
  EXPECT_TRUE(second.ClosedByServer());
  first.Send(" done\r\n");
  EXPECT_EQ(first.ReadAll(800), "echo half done\r\n");
  third.Send("ECHO c\r\n");
  EXPECT_EQ(third.ReadAll(800), "echo ECHO c\r\n");
}

// A client whose own address has its share of the slots already waits for one of them to end;
// it takes no other host's slot, while a client of another host still does.
TEST_F(ConnectionSlots, AClientAtItsAddressShareMakesNoRoom) {
  Behaviour& behaviour = behaviours[0];
  behaviour.readWaitSeconds = 60;
  const int port = StartTCPServer(0, EchoServerClass(behaviour), 3, 5, 2, true).WaitListening(5000);
  ASSERT_GT(port, 0);
  Peer other(port, "127.0.0.2");
  ASSERT_EQ(other.ReadAll(800), "hello\r\n");
  Peer first(port);
  ASSERT_EQ(first.ReadAll(800), "hello\r\n");
  Peer second(port);
  ASSERT_EQ(second.ReadAll(800), "hello\r\n");
  for (Peer* peer : {&other, &first, &second}) peer->Send("half");
  platform::Sleep(static_cast<uint32_t>(kDropAfter.count()) + 300);
  Peer third(port);  // 127.0.0.1 has two: parked
  EXPECT_EQ(third.ReadAll(1000), "");
  other.Send(" other\r\n");
  EXPECT_EQ(other.ReadAll(800), "echo half other\r\n") << "the other host kept its slot";
  Peer fourth(port, "127.0.0.3");  // room for its host: the longest waiting gives way
  EXPECT_EQ(fourth.ReadAll(1500).substr(0, 7), "hello\r\n");
  EXPECT_TRUE(first.ClosedByServer());
  EXPECT_EQ(third.ReadAll(500), "") << "the slot made free was the other host's";
  second.ShutdownWrite();  // 127.0.0.1's last connection ends: its parked client is served
  EXPECT_EQ(third.ReadAll(1500).substr(0, 7), "hello\r\n");
}

// Without the option, a client waits for a slot however long the others wait on theirs.
TEST_F(ConnectionSlots, WithoutDroppingANewClientWaitsForASlot) {
  Behaviour& behaviour = behaviours[0];
  behaviour.readWaitSeconds = 60;
  const int port = Listen(behaviour, 1);
  ASSERT_GT(port, 0);
  Peer first(port);
  ASSERT_EQ(first.ReadAll(800), "hello\r\n");
  first.Send("half");
  platform::Sleep(static_cast<uint32_t>(kDropAfter.count()) + 300);
  Peer second(port);
  EXPECT_EQ(second.ReadAll(1500), "");
  first.Send("\r\n");
  EXPECT_EQ(first.ReadAll(800), "echo half\r\n");
}

// The client-facing policy with a short queue, for the cases below.
int ListenWithPolicy(Behaviour& behaviour, int maxConnections, int queueLength, int perAddress = 0) {
  TConnectionPolicy policy;
  policy.perAddress = perAddress;
  policy.queueLength = queueLength;
  policy.dropWaiting = true;
  return StartTCPServer(0, EchoServerClass(behaviour), maxConnections, kListenBacklog, policy).WaitListening(5000);
}

// A queue full of one host's clients, every slot taken: a client of another host is not closed
// but gets a place (in the kernel's backlog until a connection has waited long enough, then in
// the queue, where the crowding host's latest client gives way) and is served.
TEST_F(ConnectionSlots, AFullQueueMakesWayForAClientOfAnotherAddress) {
  Behaviour& behaviour = behaviours[0];
  behaviour.readWaitSeconds = 60;
  const int port = ListenWithPolicy(behaviour, 2, 2);
  ASSERT_GT(port, 0);
  std::vector<std::unique_ptr<Peer>> crowd;
  for (int i = 0; i < 4; ++i) crowd.push_back(std::make_unique<Peer>(port, "127.0.0.2"));
  ASSERT_EQ(crowd[0]->ReadAll(800), "hello\r\n");
  ASSERT_EQ(crowd[1]->ReadAll(300), "hello\r\n");
  ASSERT_TRUE(Eventually([&] { return behaviour.created == 2; }));
  Peer other(port, "127.0.0.3");
  ASSERT_TRUE(other.Connected());
  EXPECT_EQ(other.ReadAll(static_cast<int>(kDropAfter.count()) + 1500).substr(0, 7), "hello\r\n")
      << "the newcomer kept its place and was served";
}

// A full queue weighs a newcomer against the hosts in it: the host with the most connections
// gives up the place of its latest client, and a newcomer of that host itself is closed.
TEST_F(ConnectionSlots, AFullQueueTakesItsPlaceFromTheBusiestHost) {
  Behaviour& behaviour = behaviours[0];
  behaviour.readWaitSeconds = 60;
  const int port = ListenWithPolicy(behaviour, 2, 2, 1);
  ASSERT_GT(port, 0);
  Peer a(port, "127.0.0.2");
  Peer b(port, "127.0.0.3");
  ASSERT_EQ(a.ReadAll(300), "hello\r\n");
  ASSERT_EQ(b.ReadAll(300), "hello\r\n");
  Peer earlier(port, "127.0.0.2");  // 127.0.0.2 holds its share: these two wait
  Peer latest(port, "127.0.0.2");
  ASSERT_TRUE(earlier.Connected() && latest.Connected());
  platform::Sleep(200);
  Peer more(port, "127.0.0.2");  // the queue is full: taken in once a connection can make room
  Peer newcomer(port, "127.0.0.4");
  const int bound = static_cast<int>(kDropAfter.count()) + 1500;
  EXPECT_TRUE(more.ClosedByServer(bound)) << "a newcomer of the busiest host gets no place";
  EXPECT_TRUE(latest.ClosedByServer(bound)) << "the busiest host's latest client gave its place";
  EXPECT_EQ(newcomer.ReadAll(bound).substr(0, 7), "hello\r\n");
  EXPECT_EQ(earlier.ReadAll(100), "") << "the busiest host's earlier client still waits";
}

// A client that arrives before any connection has waited long enough is not forgotten: the
// slot is made free for it as soon as one has.
TEST_F(ConnectionSlots, AWaitingClientIsServedOnceAConnectionHasWaitedLongEnough) {
  Behaviour& behaviour = behaviours[0];
  behaviour.readWaitSeconds = 60;
  const int port = ListenWithPolicy(behaviour, 1, 4);
  ASSERT_GT(port, 0);
  Peer first(port, "127.0.0.2");
  ASSERT_EQ(first.ReadAll(800), "hello\r\n");
  Peer second(port, "127.0.0.3");  // first has waited far less than kDropAfter yet
  EXPECT_EQ(second.ReadAll(static_cast<int>(kDropAfter.count()) + 1500).substr(0, 7), "hello\r\n");
  EXPECT_TRUE(first.ClosedByServer(1000));
}

// A slot made free goes to the waiting client whose host holds the fewest slots, not to the
// earliest: a host with many clients cannot keep a new one waiting behind its own.
TEST_F(ConnectionSlots, AFreedSlotGoesToTheAddressHoldingTheFewest) {
  Behaviour& behaviour = behaviours[0];
  behaviour.readWaitSeconds = 60;
  const int port = ListenWithPolicy(behaviour, 2, 8);
  ASSERT_GT(port, 0);
  Peer a(port, "127.0.0.2");
  Peer b(port, "127.0.0.2");
  ASSERT_EQ(a.ReadAll(300), "hello\r\n");
  ASSERT_EQ(b.ReadAll(300), "hello\r\n");
  Peer earlier(port, "127.0.0.2");
  ASSERT_TRUE(earlier.Connected());
  platform::Sleep(100);
  Peer later(port, "127.0.0.3");
  ASSERT_TRUE(later.Connected());
  platform::Sleep(100);
  b.ShutdownWrite();  // b ends long before anyone has waited kDropAfter
  EXPECT_EQ(b.ReadAll(1000), "bye\r\n");
  EXPECT_EQ(later.ReadAll(300), "hello\r\n");
  EXPECT_EQ(earlier.ReadAll(100), "");
}

// A connection whose client keeps sending (a large message on its way) is not taken for one
// that waits: a newcomer waits for a slot instead.
TEST_F(ConnectionSlots, AClientThatKeepsSendingKeepsItsSlot) {
  Behaviour& behaviour = behaviours[0];
  behaviour.readWaitSeconds = 60;
  const int port = ListenWithPolicy(behaviour, 1, 4);
  ASSERT_GT(port, 0);
  Peer sender(port, "127.0.0.2");
  ASSERT_EQ(sender.ReadAll(500), "hello\r\n");
  const std::string piece(2 * kProgressBytes, 'x');
  Peer newcomer(port, "127.0.0.3");
  ASSERT_TRUE(newcomer.Connected());
  const int pieces = static_cast<int>(kDropAfter.count() / 250) * 2;  // twice the grace
  for (int i = 0; i < pieces; ++i) {
    sender.Send(piece);
    platform::Sleep(250);
  }
  sender.Send("\r\n");
  EXPECT_EQ(sender.ReadAll(1000).size(), std::string("echo \r\n").size() + pieces * piece.size())
      << "the sender was not cut off";
  EXPECT_EQ(newcomer.ReadAll(100), "") << "and the newcomer waited";
}

// A connection that pauses before it answers (a login penalty) holds no slot against newcomers:
// past the grace it gives way like an idle client, and its pause ends at once.
TEST_F(ConnectionSlots, AConnectionPausingBeforeItsAnswerGivesWayToANewClient) {
  Behaviour& behaviour = behaviours[0];
  behaviour.readWaitSeconds = 60;
  behaviour.pauseMs = 60000;
  const int port = StartTCPServer(0, EchoServerClass(behaviour), 1, 5, 0, true).WaitListening(5000);
  ASSERT_GT(port, 0);
  Peer guesser(port, "127.0.0.2");
  ASSERT_EQ(guesser.ReadAll(800), "hello\r\n");
  guesser.Send("PAUSE\r\n");
  platform::Sleep(static_cast<uint32_t>(kDropAfter.count()) + 300);
  Peer newcomer(port, "127.0.0.3");
  EXPECT_EQ(newcomer.ReadAll(800).substr(0, 7), "hello\r\n") << "served in the slot given up";
  EXPECT_TRUE(guesser.ClosedByServer());
  newcomer.Send("ECHO n\r\n");
  EXPECT_EQ(newcomer.ReadAll(800), "echo ECHO n\r\n");
}

// Clients of one address that keep their connections busy, more of them than the address's
// share: the connections in the slots give way after a reply (saying so in it) while the others
// wait, so every client is answered again and again, each line within a bound, and none is
// cut off with a line unanswered.
TEST_F(ConnectionSlots, BusyClientsOfOneAddressTakeTurnsWithThoseWaiting) {
  Behaviour& behaviour = behaviours[0];
  behaviour.readWaitSeconds = 60;
  behaviour.takesTurns = true;
  TConnectionPolicy policy;
  policy.perAddress = 2;
  policy.queueLength = 8;
  policy.dropWaiting = true;
  const int port = StartTCPServer(0, EchoServerClass(behaviour), 3, kListenBacklog, policy).WaitListening(5000);
  ASSERT_GT(port, 0);
  constexpr int kClients = 6;
  constexpr int kBoundMs = 3000;
  struct TResult {
    int answered = 0;
    int connections = 0;
    std::vector<std::string> failures;
  };
  std::vector<TResult> results(kClients);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      TResult& result = results[static_cast<size_t>(c)];
      std::unique_ptr<Peer> peer;
      for (int n = 0; std::chrono::steady_clock::now() < until && result.failures.size() < 3; ++n) {
        if (!peer) {
          peer = std::make_unique<Peer>(port);
          ++result.connections;
        }
        const std::string line = "ECHO " + std::to_string(c) + "-" + std::to_string(n) + "\r\n";
        peer->Send(line);
        const std::string got = peer->ReadUntil("echo " + line, kBoundMs);
        if (got.find("echo " + line) == std::string::npos) {
          result.failures.push_back(line + " unanswered: \"" + got + "\"");
          peer.reset();
          continue;
        }
        ++result.answered;
        if (got.find("turn\r\n") != std::string::npos) peer.reset();  // comes again behind the others
      }
    });
  }
  for (std::thread& client : clients) client.join();
  int turns = 0;
  for (int c = 0; c < kClients; ++c) {
    const TResult& result = results[static_cast<size_t>(c)];
    EXPECT_TRUE(result.failures.empty()) << "client " << c << ": " << result.failures.front();
    EXPECT_GE(result.answered, 3) << "client " << c;
    turns += result.connections;
  }
  EXPECT_GT(turns, kClients) << "connections gave way";
}

// A waiting client whose peer has closed before it was served leaves the queue: a full queue of
// such clients turns no live client away.
TEST_F(ConnectionSlots, AWaitingClientThatHasGoneLeavesTheQueue) {
  Behaviour& behaviour = behaviours[0];
  behaviour.readWaitSeconds = 60;
  const int port = ListenWithPolicy(behaviour, 2, 1, 1);
  ASSERT_GT(port, 0);
  Peer served(port);
  ASSERT_EQ(served.ReadAll(500), "hello\r\n");
  {
    Peer gone(port);  // waits for 127.0.0.1's one connection to end: the queue's one place
    ASSERT_TRUE(gone.Connected());
    platform::Sleep(200);
  }
  platform::Sleep(200);
  Peer live(port);
  ASSERT_TRUE(live.Connected());
  EXPECT_FALSE(live.ClosedByServer(500)) << "the live client waits in the place of the gone one";
  served.ShutdownWrite();
  EXPECT_EQ(served.ReadAll(1000), "bye\r\n");
  EXPECT_EQ(live.ReadAll(1000), "hello\r\n") << "and is served next";
  EXPECT_TRUE(Eventually([&] { return behaviour.created == 2; })) << "the gone client took no slot";
}

// A connection shut down to make room for a newcomer reads the listener's word for it first.
TEST_F(ConnectionSlots, AConnectionMadeToGiveWayIsToldBeforeTheClose) {
  Behaviour& behaviour = behaviours[0];
  behaviour.readWaitSeconds = 60;
  TConnectionPolicy policy;
  policy.dropWaiting = true;
  policy.givingWay = "421 making room\r\n";
  const int port = StartTCPServer(0, EchoServerClass(behaviour), 1, kListenBacklog, policy).WaitListening(5000);
  ASSERT_GT(port, 0);
  Peer idle(port, "127.0.0.2");
  ASSERT_EQ(idle.ReadAll(500), "hello\r\n");
  platform::Sleep(static_cast<uint32_t>(kDropAfter.count()) + 300);
  Peer newcomer(port, "127.0.0.3");
  EXPECT_EQ(newcomer.ReadAll(1500).substr(0, 7), "hello\r\n");
  EXPECT_EQ(idle.ReadAll(1000), "421 making room\r\n");
}

// A client turned away by a full queue reads the listener's refusal before the close.
TEST_F(ConnectionSlots, AClientTurnedAwayReadsTheRefusal) {
  Behaviour& behaviour = behaviours[0];
  behaviour.readWaitSeconds = 60;
  TConnectionPolicy policy;
  policy.perAddress = 1;
  policy.queueLength = 1;
  policy.dropWaiting = true;
  policy.refusal = "busy, come again\r\n";
  const int port = StartTCPServer(0, EchoServerClass(behaviour), 2, kListenBacklog, policy).WaitListening(5000);
  ASSERT_GT(port, 0);
  Peer served(port);
  ASSERT_EQ(served.ReadAll(500), "hello\r\n");
  Peer waiting(port);
  ASSERT_TRUE(waiting.Connected());
  platform::Sleep(200);
  Peer refused(port);
  refused.Send("ECHO x\r\n");  // what it sent does not reset the connection before the refusal
  EXPECT_EQ(refused.ReadAll(2000), "busy, come again\r\n");
  EXPECT_EQ(waiting.ReadAll(200), "") << "the earlier client keeps its place";
  served.ShutdownWrite();
  EXPECT_EQ(waiting.ReadAll(1000), "hello\r\n");
}

}  // namespace
}  // namespace tovenmarsh::core
