// The TCP framework over loopback with a small line protocol: listener slots and MaxTCPCon,
// the connection loop with its hooks, daemons woken by signal and by interval, tasks, the idle
// sweep with an injected clock, the outgoing client, and a shut-down with idle connections,
// a sleeping daemon and a blocked client read that ends quickly with every thread joined.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/manager_thread.h"
#include "core/sockets.h"
#include "core/system_parameters.h"
#include "core/tcp_client.h"
#include "core/tcp_server.h"
#include "core/timed_server.h"
#include "core/worker_threads.h"
#include "platform/socket.h"
#include "platform/tick.h"
#include "support/sockets_fixture.h"
#include "support/temp_folder.h"

namespace tovenmarsh::core {
namespace {

using namespace std::chrono_literals;

using testing::Eventually;

// Skips every name starting with '.', which covers "." and "..". Gives 0 when the folder cannot be
// opened.
int EntryCount(const char* folder) {
  int n = 0;
  if (DIR* dir = opendir(folder)) {
    while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

// Each entry under /proc/self/task is one live thread of this process.
int TaskCount() { return EntryCount("/proc/self/task"); }
// A joined thread can still be listed for a moment: the kernel wakes the joiner before it has
// reaped the thread, so a count right after a join may be one high.
bool TaskCountSettlesAt(int expected) {
  return Eventually([&] { return TaskCount() == expected; });
}
// Open socket descriptors. Only sockets: the runtime may hold a file open for a moment on a
// thread of its own (seen under AddressSanitizer), which says nothing of the server's sockets.
int SocketCount() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      char target[64] = {};
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      // readlink does not terminate its text, so only the returned length bounds the view; a
      // failed or empty read (size <= 0) counts nothing.
      const ssize_t size = readlink(link.c_str(), target, sizeof target - 1);
      n += size > 0 && std::string_view(target, static_cast<size_t>(size)).starts_with("socket:");
    }
    closedir(dir);
  }
  return n;
}

// Shared by the test and every TLineServer its listener creates; the counters are atomic because
// servers run on framework threads while the test reads them.
struct Probe {
  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> timeouts{0};
  std::atomic<int> closed{0};
  std::atomic<TTimedServer*> last{nullptr};
  // Copied into each new server's timeouts by its constructor, so a change must come before
  // Listen.
  int firstReadWait = 15;
};

// Answers "echo <line>" per line; QUIT closes, BOOM raises and goes on, FATAL raises and ends.
class TLineServer : public TTCPServer {
 public:
  // The "\r\n" terminator is what lets Execute take whole lines from Input.
  explicit TLineServer(Probe& probe) : probe_(probe) {
    ReadSpec().terminator = "\r\n";
    Timeouts().firstReadWait = probe.firstReadWait;
    SetKind(ckSMTP);
    probe_.last = this;
    ++probe_.created;
  }
  // last is cleared before the destruction is counted, so once destroyed reaches its expected
  // value the test no longer sees this object through last.
  ~TLineServer() override {
    probe_.last = nullptr;
    ++probe_.destroyed;
  }
  bool Greeting() override {
    Output().AddText("hello\r\n");
    return true;
  }
  bool Farewell() override {
    Output().AddText("bye\r\n");
    return true;
  }
  void OnTimeout(bool& continueConnection) override {
    ++probe_.timeouts;
    // Keeps the connection open after a read timeout.
    continueConnection = true;
  }
  void OnConnectionClosed() override { ++probe_.closed; }

 protected:
  bool Execute() override {
    // TakeLine gives "" once no whole line is left, so one round answers every complete line
    // buffered and leaves a partial one, such as a lone "ECHO ", for a later round.
    for (std::string line = Input().TakeLine(); !line.empty(); line = Input().TakeLine()) {
      if (line == "QUIT\r\n") {
        Output().AddText("closing\r\n");
        // The round's output still goes out, so the peer reads "closing" and then the farewell
        // "bye".
        SetClose(true);
      } else if (line == "BOOM\r\n") {
        // fatal_ is still false here, so HandleException returns false and the connection goes on
        // serving lines.
        throw platform::Exception("boom");
      } else if (line == "FATAL\r\n") {
        fatal_ = true;
        Output().AddText("fatal\r\n");
        throw platform::Exception("fatal");
      } else {
        Output().AddText("echo " + line);
      }
    }
    return true;
  }
  // The result decides whether the connection ends: false for BOOM keeps it, true after FATAL ends
  // it without a farewell.
  bool HandleException(const std::exception&) override { return fatal_; }

 private:
  Probe& probe_;
  bool fatal_ = false;
};

TTCPServerClass LineServerClass(Probe& probe) {
  // Each accepted connection gets a fresh TLineServer. The lambda holds probe by reference, which
  // is why the fixture's probe outlives every server created for it.
  return TTCPServerClass{"TLineServer", [&probe] { return std::unique_ptr<TTCPServer>(new TLineServer(probe)); }};
}

// The far end of a test connection.
class Client {
 public:
  // source: the loopback address the connection comes from (all of 127/8 is this host).
  explicit Client(int port, const char* source = nullptr) : fd_(platform::CreateTcpSocket()) {
    // Binding before connecting picks the source address. If the bind fails the constructor
    // returns with Connected() false.
    if (source != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, source, &local.sin_addr);
      if (bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return;
    }
    uint32_t loopback = 0;
    platform::TextToAddress("127.0.0.1", loopback);
    connected_ = platform::ConnectWithTimeout(fd_, loopback, static_cast<uint16_t>(port), 5000, -1) == 0;
  }
  ~Client() { Close(); }
  bool Connected() const { return connected_; }
  void Send(const std::string& text) { platform::SendSome(fd_, text.data(), text.size()); }
  // The next line, or "" when none comes within ms (or the peer closed).
  std::string ReadLine(int ms = 5000) {
    for (;;) {
      // Lines already buffered are served first. Bytes past the first "\r\n" stay in pending_, so
      // two lines that arrive in one read come back one per call.
      const size_t end = pending_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end + 2);
        pending_.erase(0, end + 2);
        return line;
      }
      // ms is widened to 64 bits before the scaling by 1000, so large waits cannot overflow an
      // int.
      if (platform::WaitSocket(fd_, false, int64_t{ms} * 1000, -1) != platform::TSocketWait::Ready) return "";
      char buf[1024];
      const ssize_t n = platform::ReceiveSome(fd_, buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  // True once the peer has closed (after whatever it still sent).
  bool PeerClosed(int ms = 5000) {
    char buf[1024];
    // Whatever the peer still sends is read and thrown away. Each wait restarts the full ms, and a
    // quiet peer that stays open gives false.
    while (platform::WaitSocket(fd_, false, int64_t{ms} * 1000, -1) == platform::TSocketWait::Ready) {
      const ssize_t n = platform::ReceiveSome(fd_, buf, sizeof buf);
      if (n <= 0) return true;
    }
    return false;
  }
  void Close() {
    // Close may run twice, once by the test and again by the destructor. Resetting fd_ makes the
    // second call do nothing.
    if (fd_ != kInvalidSocket) platform::CloseSocketHandle(fd_);
    fd_ = kInvalidSocket;
  }

 private:
  TSocket fd_;
  bool connected_ = false;
  std::string pending_;
};

// Each test gets a fresh log in a temporary folder and a started framework. The framework's thread
// count must be back to its start value after the stop in TearDown.
class Framework : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OpenLog(folder.Path() + "test.log"));
    threadsBefore = SystemParameters().ThreadCount();
    StartSockets();
  }
  void TearDown() override {
    StopSockets();
    EXPECT_EQ(SystemParameters().ThreadCount(), threadsBefore);
    // Resets the MaxTCPCon cap one test may have set, so it cannot lower the limits of listeners
    // in later tests.
    SystemParameters().SetString("MaxTCPCon", "0");
    CloseLog();
  }
  std::string Log() { return folder.Read("test.log"); }
  int Listen(Probe& probe, int maxConnections = 10) {
    // Port 0 lets the system choose a free port. WaitListening gives back the port actually bound,
    // which callers check is above 0.
    TServerListenThread& listener = StartTCPServer(0, LineServerClass(probe), maxConnections, 5);
    return listener.WaitListening(5000);
  }

  testing::TempFolder folder;
  int threadsBefore = 0;
  Probe probe;
};

TEST_F(Framework, ConnectionRoundsHooksAndExceptions) {
  const int smtpBefore = SystemParameters().ConnectionCount(ckSMTP);
  const int port = Listen(probe);
  ASSERT_GT(port, 0);
  EXPECT_NE(Log().find("[TLineServer listener started on port " + std::to_string(port) + "]"), std::string::npos);

  Client client(port);
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.ReadLine(), "hello\r\n");
  EXPECT_EQ(SystemParameters().ConnectionCount(ckSMTP), smtpBefore + 1);
  // Sends one line in two pieces 20 ms apart, to show that Execute waits for the terminator before
  // answering.
  client.Send("ECHO ");
  platform::Sleep(20);
  client.Send("a\r\nECHO b\r\n");
  EXPECT_EQ(client.ReadLine(), "echo ECHO a\r\n");
  EXPECT_EQ(client.ReadLine(), "echo ECHO b\r\n");
  client.Send("BOOM\r\n");
  client.Send("after\r\n");
  EXPECT_EQ(client.ReadLine(), "echo after\r\n") << "an exception that is not fatal keeps the connection";
  EXPECT_NE(Log().find("(Exception) boom in TLineServer"), std::string::npos);
  client.Send("QUIT\r\n");
  EXPECT_EQ(client.ReadLine(), "closing\r\n");
  EXPECT_EQ(client.ReadLine(), "bye\r\n");
  EXPECT_TRUE(client.PeerClosed());
  EXPECT_TRUE(Eventually([&] { return SystemParameters().ConnectionCount(ckSMTP) == smtpBefore; }));
  // Only the QUIT connection has ended so far, so exactly one server object is gone.
  EXPECT_EQ(probe.destroyed, 1);

  Client fatal(port);
  EXPECT_EQ(fatal.ReadLine(), "hello\r\n");
  fatal.Send("FATAL\r\n");
  EXPECT_EQ(fatal.ReadLine(), "fatal\r\n") << "the pending output still goes out";
  // ReadLine gives "" here because the peer closed after sending "fatal".
  EXPECT_EQ(fatal.ReadLine(), "") << "and no farewell follows";
  EXPECT_TRUE(Eventually([&] { return probe.destroyed == 2; }));

  Client closer(port);
  EXPECT_EQ(closer.ReadLine(), "hello\r\n");
  closer.Close();
  // Only the connection closed from the client side reaches OnConnectionClosed. The QUIT and FATAL
  // servers were already destroyed, and closed is still 1.
  EXPECT_TRUE(Eventually([&] { return probe.closed == 1 && probe.destroyed == 3; }));
}

// The listener allows 10 connections. The eleventh finishes its TCP handshake and waits in the
// backlog with no server object created. The QUIT on one connection frees a slot for it.
TEST_F(Framework, TheEleventhConnectionWaitsForAFreeSlot) {
  const int port = Listen(probe);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    ASSERT_EQ(clients.back()->ReadLine(), "hello\r\n") << i;
  }
  Client eleventh(port);
  ASSERT_TRUE(eleventh.Connected()) << "it waits in the backlog";
  EXPECT_EQ(eleventh.ReadLine(300), "");
  EXPECT_EQ(probe.created, 10);
  clients[3]->Send("QUIT\r\n");
  EXPECT_EQ(eleventh.ReadLine(), "hello\r\n");
  EXPECT_EQ(probe.created, 11);
}

TEST_F(Framework, OneClientAddressCannotTakeEverySlot) {
  // A per-address figure of 9 against a total of 4 comes back as 3, so one slot always remains for
  // another host.
  EXPECT_EQ(StartTCPServer(0, LineServerClass(probe), 4, 5, 9).PerAddress(), 3) << "another host keeps a slot";
  const int port = StartTCPServer(0, LineServerClass(probe), 4, 5, 2).WaitListening(5000);
  ASSERT_GT(port, 0);
  Client first(port, "127.0.0.2");
  Client second(port, "127.0.0.2");
  EXPECT_EQ(first.ReadLine(), "hello\r\n");
  EXPECT_EQ(second.ReadLine(), "hello\r\n");
  Client third(port, "127.0.0.2");
  ASSERT_TRUE(third.Connected());
  EXPECT_EQ(third.ReadLine(300), "") << "a third from the same address waits unserved";
  Client other(port, "127.0.0.3");
  EXPECT_EQ(other.ReadLine(), "hello\r\n") << "while another address is served at once";
  first.Send("QUIT\r\n");
  EXPECT_EQ(third.ReadLine(), "hello\r\n") << "and the waiting one is served when its address has room";
  third.Send("ECHO x\r\n");
  EXPECT_EQ(third.ReadLine(), "echo ECHO x\r\n");
  // The four objects are first, second and third from .2, plus one for .3.
  EXPECT_EQ(probe.created, 4);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Defined under either spelling of the AddressSanitizer check: the __has_feature form and the
// __SANITIZE_ADDRESS__ macro.
#define TM_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TM_UNDER_ASAN 1
#endif

TEST_F(Framework, AcceptFailuresBackOffAndAreLoggedOnce) {
#ifdef TM_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's own checks need descriptors that this test takes away";
#endif
  const int port = Listen(probe);
  // The client's socket exists before descriptors run out; only the accept then fails.
  const TSocket fd = platform::CreateTcpSocket();
  // dup gives the lowest free descriptor; closing it again leaves next as that number. A soft
  // limit of next makes every new descriptor fail while the open ones stay usable.
  const int next = dup(0);
  close(next);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(next);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  uint32_t loopback = 0;
  platform::TextToAddress("127.0.0.1", loopback);
  ASSERT_EQ(platform::ConnectWithTimeout(fd, loopback, static_cast<uint16_t>(port), 5000, -1), 0);
  // During the wait the listener's accept keeps failing with too many open files.
  platform::Sleep(700);  // the listener keeps failing meanwhile
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  std::string log = Log();
  size_t errors = 0;
  // Only matches at the start of a log line are counted, so the count is of error entries, not of
  // mentions. One entry after 700 ms of failures shows the error is logged once.
  for (size_t at = log.find("Error on "); at != std::string::npos; at = log.find("Error on ", at + 1)) {
    errors += log.compare(at, 9, "Error on ") == 0 && (at == 0 || log[at - 1] == '\n');
  }
  EXPECT_EQ(errors, 1u) << log;
  const std::string expected = "(EWinsockError)ServerListenThread.execute.winsock.accept(" + std::to_string(port) +
                               "): Too many open files";
  EXPECT_NE(log.find(expected), std::string::npos) << log;
  EXPECT_EQ(probe.created, 0);

  // Once descriptors are free again the waiting connection is served.
  char buf[16];
  ASSERT_EQ(platform::WaitSocket(fd, false, 10000000, -1), platform::TSocketWait::Ready);
  // The 7 bytes are the greeting "hello\r\n", so the waiting connection got a server once the
  // limit was restored.
  EXPECT_EQ(platform::ReceiveSome(fd, buf, sizeof buf), 7);
  platform::CloseSocketHandle(fd);
}

TEST_F(Framework, MaxTCPConLowersTheListenersLimitButNeverRaisesIt) {
  // Each StartTCPServer call takes the smaller of MaxTCPCon and its own request: 20 leaves 10, and
  // 3 lowers 10 to 3.
  SystemParameters().SetString("MaxTCPCon", "20");
  Probe other;
  EXPECT_EQ(StartTCPServer(0, LineServerClass(other), 10, 5).MaxConnections(), 10);
  SystemParameters().SetString("MaxTCPCon", "3");
  TServerListenThread& listener = StartTCPServer(0, LineServerClass(probe), 10, 5);
  EXPECT_EQ(listener.MaxConnections(), 3);
  const int port = listener.WaitListening(5000);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    ASSERT_EQ(clients.back()->ReadLine(), "hello\r\n");
  }
  Client fourth(port);
  EXPECT_EQ(fourth.ReadLine(300), "");
  clients[0]->Close();
  EXPECT_EQ(fourth.ReadLine(), "hello\r\n");
}

struct DaemonProbe {
  std::atomic<int> runs{0};
  std::atomic<bool> hadLock{false};
  std::atomic<int> taskRuns{0};
  std::atomic<bool> taskSharedLock{false};
};

class TCountingDaemon : public TDaemon {
 public:
  explicit TCountingDaemon(DaemonProbe& probe) : probe_(probe) {}

 protected:
  bool Execute() override {
    // Records whether the daemon had a shared lock while it ran.
    probe_.hadLock = SharedLock() != nullptr;
    ++probe_.runs;
    return true;
  }

 private:
  DaemonProbe& probe_;
};

class TRecordingTask : public TTask {
 public:
  TRecordingTask(DaemonProbe& probe, platform::TCriticalSection* expected) : probe_(probe), expected_(expected) {}

 protected:
  bool Execute() override {
    // True only if the task sees the very lock the test passed in.
    probe_.taskSharedLock = SharedLock() == expected_;
    ++probe_.taskRuns;
    return true;
  }

 private:
  DaemonProbe& probe_;
  platform::TCriticalSection* expected_;
};

TDaemonClass CountingDaemonClass(DaemonProbe& probe) {
  return TDaemonClass{"TCountingDaemon", [&probe] { return std::unique_ptr<TDaemon>(new TCountingDaemon(probe)); }};
}

TEST_F(Framework, DaemonRunsWhenWokenAndOnItsInterval) {
  DaemonProbe woken;
  // The integer interval given here is long enough that no run happens before the test wakes the
  // daemon.
  TDaemon& sleeper = StartDaemon(CountingDaemonClass(woken), 10, platform::TThreadPriority::Lowest);
  EXPECT_NE(Log().find("[TCountingDaemon started]"), std::string::npos);
  platform::TEvent* wake = sleeper.WakeEvent();
  ASSERT_NE(wake, nullptr);
  EXPECT_EQ(woken.runs, 0) << "the first run waits for the interval or a wake-up";
  sleeper.Wake();
  EXPECT_TRUE(Eventually([&] { return woken.runs == 1; }));
  // Setting the wake event directly causes a run just as Wake() does.
  wake->SetEvent();
  EXPECT_TRUE(Eventually([&] { return woken.runs == 2; }));
  EXPECT_TRUE(woken.hadLock);

  DaemonProbe periodic;
  // This overload takes a std::chrono interval, and the daemon runs unaided at least three times
  // within the wait.
  StartDaemon(CountingDaemonClass(periodic), 20ms, platform::TThreadPriority::Lowest);
  EXPECT_TRUE(Eventually([&] { return periodic.runs >= 3; }));

  platform::TCriticalSection* lock = sleeper.SharedLock();
  // The task is started with the sleeper as its owner.
  StartTask(&sleeper,
            TTaskClass{"TRecordingTask",
                       [&] { return std::unique_ptr<TTask>(new TRecordingTask(woken, lock)); }},
            platform::TThreadPriority::Lowest);
  EXPECT_TRUE(Eventually([&] { return woken.taskRuns == 1; }));
  EXPECT_TRUE(woken.taskSharedLock) << "a task shares its owner's lock";
}

// A one-shot task whose failure leaves its Run (a failure that is no std::exception, or one its
// HandleException asks to re-raise) ends only that task, and the log says so.
class TFailingTask : public TTask {
 public:
  TFailingTask(bool reraise, std::atomic<int>& runs) : reraise_(reraise), runs_(runs) {}

 protected:
  bool Execute() override {
    ++runs_;
    if (reraise_) throw std::runtime_error("task failed");
    // 42 is no std::exception, so HandleException is not consulted and the log shows "(unknown)".
    // The runtime_error goes to HandleException, whose true means re-raise.
    throw 42;
  }
  bool HandleException(const std::exception&) override { return true; }

 private:
  bool reraise_;
  std::atomic<int>& runs_;
};

TEST_F(Framework, AOneShotTaskThatFailsIsLogged) {
  std::atomic<int> runs{0};
  for (const bool reraise : {false, true}) {
    StartTask(nullptr,
              TTaskClass{"TFailingTask",
                         [&] { return std::unique_ptr<TTask>(new TFailingTask(reraise, runs)); }},
              platform::TThreadPriority::Lowest);
  }
  EXPECT_TRUE(Eventually([&] {
    const std::string log = Log();
    return log.find("(unknown) in TTaskThread") != std::string::npos &&
           log.find("exception re-raised in TTaskThread") != std::string::npos;
  })) << Log();
  // Each failing task ran exactly once, so a failure is not retried.
  EXPECT_EQ(runs, 2);
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The same two checks as for the address sanitizer, here for the thread sanitizer.
#define TM_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TM_UNDER_TSAN 1
#endif

// Runs start with the address space capped so that no new thread stack fits, and answers
// whether start raised. The cap is lifted again before returning.
template <class Start>
bool RaisesWithoutRoomForAThread(Start start) {
  size_t used = 0;
  {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      // VmSize is given in kB after the label. stoul skips the leading blanks and stops at " kB",
      // and the factor 1024 turns the value into bytes.
      if (line.rfind("VmSize:", 0) == 0) used = std::stoul(line.substr(7)) * 1024;
    }
  }
  rlimit saved{};
  getrlimit(RLIMIT_AS, &saved);
  rlimit low = saved;
  // The cap is the current size plus 2 MiB, which leaves no room for a new thread stack.
  low.rlim_cur = used + 2 * 1024 * 1024;  // far less than a thread stack
  setrlimit(RLIMIT_AS, &low);
  bool raised = false;
  try {
    start();
  } catch (const std::exception&) {
    raised = true;
  }
  // The saved limit is restored whether or not start threw a std::exception.
  setrlimit(RLIMIT_AS, &saved);
  return raised;
}

TEST_F(Framework, AListenerThatCannotStartLeavesNothingForTheStopToWaitFor) {
#if defined(TM_UNDER_ASAN) || defined(TM_UNDER_TSAN)
  GTEST_SKIP() << "the sanitizers' own memory needs more address space than this test allows";
#endif
  const size_t before = ManagerThread()->ThreadCount();
  const bool raised = RaisesWithoutRoomForAThread([&] { StartTCPServer(0, LineServerClass(probe), 10, 5); });
  // Some systems start a thread even under this cap, and the test cannot show anything on them.
  if (!raised) GTEST_SKIP() << "this system started the thread anyway";
  EXPECT_EQ(ManagerThread()->ThreadCount(), before) << "a thread that never ran stays registered";
  // A daemon and a task that cannot start leave nothing behind either.
  DaemonProbe daemon;
  EXPECT_TRUE(RaisesWithoutRoomForAThread(
      [&] { StartDaemon(CountingDaemonClass(daemon), 10, platform::TThreadPriority::Lowest); }));
  EXPECT_TRUE(RaisesWithoutRoomForAThread([&] {
    const TTaskClass task{"TRecordingTask",
                          [&] { return std::unique_ptr<TTask>(new TRecordingTask(daemon, nullptr)); }};
    StartTask(nullptr, task, platform::TThreadPriority::Lowest);
  }));
  EXPECT_EQ(ManagerThread()->ThreadCount(), before);
}

// A plain test rather than a fixture test, because this test must begin with the framework
// stopped.
TEST(FrameworkStart, AManagerThreadThatCannotStartLeavesTheFrameworkShutDown) {
#if defined(TM_UNDER_ASAN) || defined(TM_UNDER_TSAN)
  GTEST_SKIP() << "the sanitizers' own memory needs more address space than this test allows";
#endif
  const int threads = SystemParameters().ThreadCount();
  if (!RaisesWithoutRoomForAThread([] { StartSockets(); })) {
    // The start worked here, so it is stopped again before the skip.
    StopSockets();
    GTEST_SKIP() << "this system started the thread anyway";
  }
  EXPECT_TRUE(IsShutDown()) << "nothing may register with a manager that never runs";
  EXPECT_EQ(ManagerThread(), nullptr);
  EXPECT_EQ(SystemParameters().ThreadCount(), threads);
  // NewEvent throws EShutdown while the framework is shut down.
  EXPECT_THROW(NewEvent(), EShutdown);
  // A later start runs normally, and so does its stop.
  StartSockets();
  EXPECT_FALSE(IsShutDown());
  EXPECT_NE(NewEvent(), nullptr);
  StopSockets();
  EXPECT_TRUE(IsShutDown());
  EXPECT_EQ(SystemParameters().ThreadCount(), threads);
}

TEST_F(Framework, IdleConnectionsExpireOnTheSweepAfterTenOfOurMinutes) {
  probe.firstReadWait = 1;  // so that the stopped connection notices within a second
  const int port = Listen(probe);
  Client client(port);
  ASSERT_EQ(client.ReadLine(), "hello\r\n");
  TTimedServer* server = probe.last;
  ASSERT_NE(server, nullptr);
  TManagerThread* manager = ManagerThread();
  ASSERT_TRUE(manager->HasTimedServer(server));
  const platform::TDateTime last = server->LastActivity();

  // The time is a day count, so 599.0 / 86400.0 is 599 seconds. That is below ten kMinutes of
  // 59.9616 s, which make 599.616 s.
  manager->Sweep(last + 599.0 / 86400.0);
  EXPECT_FALSE(server->StopFlag()) << "599 seconds are not yet ten minutes of 59.9616 s";
  client.Send("ECHO\r\n");
  EXPECT_EQ(client.ReadLine(), "echo ECHO\r\n");

  // The echo just renewed the activity time, so the sweep measures from now: ten kMinutes plus one
  // second past it is over the limit.
  manager->Sweep(platform::Now() + 10 * TTimedServer::kMinute + 1.0 / 86400.0);
  EXPECT_TRUE(client.PeerClosed()) << "the stopped connection ends without a farewell";
  EXPECT_TRUE(Eventually([&] { return probe.destroyed == 1; }));
  // A later sweep drops the finished server from the manager's list.
  manager->Sweep(platform::Now());
  EXPECT_EQ(manager->TimedServerCount(), 0u);
}

TEST_F(Framework, ClientConnectsTalksAndFailsCleanly) {
  const int port = Listen(probe);
  TTCPClient client;
  client.ReadSpec().terminator = "\r\n";
  ASSERT_TRUE(client.Connect("127.0.0.1", port));
  EXPECT_EQ(client.ConnectionInfo().peerAddress, "127.0.0.1");
  EXPECT_EQ(client.ConnectionInfo().peerPort, port);
  ASSERT_TRUE(client.Receive());
  EXPECT_EQ(client.Input().GetText(), "hello\r\n");
  client.Output().AddText("ECHO z\r\n");
  client.Send();
  // Send leaves the output buffer empty.
  EXPECT_FALSE(client.Output().HasData());
  ASSERT_TRUE(client.Receive());
  EXPECT_EQ(client.Input().GetText(), "echo ECHO z\r\n");
  client.Disconnect();
  EXPECT_FALSE(client.Connected());

  // A failed look-up never connects anywhere (not to 0.0.0.0, which is this host).
  const int created = probe.created;
  EXPECT_FALSE(client.Connect("no-such-host.invalid", port));
  EXPECT_FALSE(client.Connected());
  const std::string context = "tcpclient.connect.winsock.connect on domain no-such-host.invalid, port " +
                              std::to_string(port) + ": ";
  EXPECT_EQ(client.Output().ErrorText().substr(0, context.size()), context);
  // An unchanged created count shows the listener accepted nothing from the failed look-up.
  EXPECT_EQ(probe.created, created);

  uint16_t closedPort = 0;
  {
    const TSocket s = platform::CreateTcpSocket();
    // Binding to port 0 and then closing the socket leaves a port with nothing listening on it.
    platform::BindAnyAddress(s, 0);
    uint32_t a = 0;
    platform::LocalEndpoint(s, a, closedPort);
    platform::CloseSocketHandle(s);
  }
  EXPECT_FALSE(client.Connect("127.0.0.1", closedPort));
  // A refused connect is reported with the ssTimeout status.
  EXPECT_EQ(client.Output().Status(), ssTimeout) << "a refused connection is worth another try later";
  EXPECT_EQ(client.Output().ErrorText(), "tcpclient.connect.winsock.connect on domain 127.0.0.1, port " +
                                             std::to_string(closedPort) + ": Connection refused");
}

// Waits in a client read on a peer that never answers.
class TBlockedTask : public TTask {
 public:
  TBlockedTask(int port, std::atomic<int>& status) : port_(port), status_(status) {}

 protected:
  bool Execute() override {
    TTCPClient client;
    if (client.Connect("127.0.0.1", port_)) {
      // -1 tells the test the connect worked and the read is about to begin.
      status_ = -1;
      client.Receive();
      status_ = client.Input().Status();
    }
    return false;
  }

 private:
  int port_;
  std::atomic<int>& status_;
};

TEST_F(Framework, StopEndsIdleConnectionsSleepingDaemonAndBlockedReadsQuickly) {
  const int port = Listen(probe);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    ASSERT_EQ(clients.back()->ReadLine(), "hello\r\n");
  }
  DaemonProbe daemon;
  StartDaemon(CountingDaemonClass(daemon), 10, platform::TThreadPriority::Lowest);

  // A peer that accepts nothing and says nothing.
  const TSocket silent = platform::CreateTcpSocket();
  ASSERT_TRUE(platform::BindAnyAddress(silent, 0));
  ASSERT_TRUE(platform::ListenOn(silent, 5));
  uint32_t a = 0;
  uint16_t silentPort = 0;
  platform::LocalEndpoint(silent, a, silentPort);
  std::atomic<int> readStatus{-2};
  StartTask(nullptr,
            TTaskClass{"TBlockedTask", [&] { return std::unique_ptr<TTask>(new TBlockedTask(silentPort, readStatus)); }},
            platform::TThreadPriority::Lowest);
  ASSERT_TRUE(Eventually([&] { return readStatus == -1; }));
  platform::Sleep(50);  // let it settle into its 15-second wait

  const auto start = std::chrono::steady_clock::now();
  StopSockets();
  const auto took = std::chrono::steady_clock::now() - start;
  // Stopping must cut the task's read short well inside 3 s, and the read then reports
  // ssCancelled.
  EXPECT_LT(took, 3s);
  EXPECT_EQ(ManagerThread(), nullptr);
  EXPECT_TRUE(IsShutDown());
  EXPECT_EQ(readStatus, ssCancelled);
  EXPECT_EQ(probe.destroyed, 3) << "every protocol object was freed before the stop returned";
  // The daemon was never woken and its interval never ran out, so it stopped without running.
  EXPECT_EQ(daemon.runs, 0);
  for (auto& client : clients) EXPECT_TRUE(client->PeerClosed(1000));
  const std::string log = Log();
  EXPECT_NE(log.find("[TLineServer listener stopped on port " + std::to_string(port) + "]"), std::string::npos);
  EXPECT_NE(log.find("[TCountingDaemon stopped]"), std::string::npos);
  platform::CloseSocketHandle(silent);
}

// Starts a task that starts the next one, as a daemon's tasks may, until the framework stops.
class TChainTask : public TTask {
 public:
  explicit TChainTask(std::atomic<int>& runs) : runs_(runs) {}

 protected:
  bool Execute() override {
    ++runs_;
    platform::Sleep(1);
    // Each run starts its successor from its own thread, so the stop always finds a task being
    // created, started or ended.
    StartTask(nullptr, TTaskClass{"TChainTask", [this] { return std::unique_ptr<TTask>(new TChainTask(runs_)); }},
              platform::TThreadPriority::Lowest);
    return false;
  }

 private:
  std::atomic<int>& runs_;
};

TEST_F(Framework, StopWhileConnectionsAndTasksComeAndGo) {
  // The shut-down races with threads that are being created, registered, started and ended:
  // every one of them must be joined and freed, whichever side of the shut-down it falls on.
  const int tasksBefore = TaskCount();
  const int socketsBefore = SocketCount();
  const int port = Listen(probe);
  ASSERT_GT(SocketCount(), socketsBefore) << "the listening socket is counted";
  std::atomic<int> chainRuns{0};
  StartTask(nullptr, TTaskClass{"TChainTask", [&] { return std::unique_ptr<TTask>(new TChainTask(chainRuns)); }},
            platform::TThreadPriority::Lowest);
  std::atomic<bool> done{false};
  std::atomic<int> greeted{0};
  std::vector<std::thread> churn;
  for (int i = 0; i < 3; ++i) {
    churn.emplace_back([&] {
      while (!done) {
        Client client(port);
        if (client.ReadLine(200) == "hello\r\n") ++greeted;
        // greeted is shared by all three threads, so some connections quit from the server side
        // and the rest are simply dropped by the client.
        if (greeted % 2 == 0) client.Send("QUIT\r\n");
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return greeted >= 20 && chainRuns >= 20; }));
  StopSockets();
  // done is set only after the stop, so clients keep connecting while the stop runs.
  done = true;
  for (std::thread& t : churn) t.join();
  EXPECT_TRUE(IsShutDown());
  EXPECT_EQ(probe.created.load(), probe.destroyed.load()) << "every protocol object was freed";
  // The count taken before included the manager thread started in SetUp, and only that thread is
  // gone after the stop.
  EXPECT_TRUE(TaskCountSettlesAt(tasksBefore - 1))
      << TaskCount() << " threads; only the manager thread was there before";
  EXPECT_EQ(SocketCount(), socketsBefore) << "every accepted and listening socket was closed";
  // Restarted so that the StopSockets call and the thread check in TearDown still have a running
  // framework to act on.
  StartSockets();  // for TearDown
}

TEST_F(Framework, EveryThreadIsJoinedAndTheSamePortListensAgainAfterARestart) {
  const int tasksBefore = TaskCount();
  const int port = Listen(probe);
  {
    Client client(port);
    ASSERT_EQ(client.ReadLine(), "hello\r\n");
    client.Send("QUIT\r\n");
    EXPECT_TRUE(client.PeerClosed());
  }
  StopSockets();
  EXPECT_TRUE(TaskCountSettlesAt(tasksBefore - 1))
      << TaskCount() << " threads; only the manager thread was there before";
  EXPECT_THROW(NewEvent(), EShutdown);
  // Even constructing a server throws EShutdown while the framework is stopped.
  EXPECT_THROW(TLineServer{probe}, EShutdown);

  StartSockets();
  // The new listener binds the very port the stopped one used.
  EXPECT_EQ(StartTCPServer(port, LineServerClass(probe), 10, 5).WaitListening(5000), port);
  Client again(port);
  EXPECT_EQ(again.ReadLine(), "hello\r\n");
}

}  // namespace
}  // namespace tovenmarsh::core
