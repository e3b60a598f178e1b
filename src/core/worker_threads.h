// The framework's worker threads and their starters.
//
// - TServerListenThread: the accept loop of one port. A connection is served only while the
//   listener's counting semaphore has a free slot (at most N at once), and each gets a
//   TServerThread with a new protocol object. Who waits and who is dropped when the slots are
//   taken is the listener's TConnectionPolicy: a cap per client address, a bounded queue of
//   accepted clients waiting for a slot, and optionally the longest-waiting connection making
//   room for a waiting client, so that clients that trickle or hold requests half-sent cannot
//   lock others out.
// - TServerThread: one connection: greeting, read/run/write rounds, farewell. When it ends it
//   closes the socket, frees the protocol object and gives the slot back; the last connection
//   of the process to end runs the idle release (SetIdleRelease) and hands the allocator's free
//   memory back to the system.
// - TDaemonThread: runs a TDaemon on its interval and at once when woken.
// - TTaskThread: runs a TTask once.
// Every thread is owned by the manager thread (created through NewThread, which registers it),
// started by its starter, and leaves the registry as its last act; it frees its worker object
// itself before that. Listening ports get TOVENMARSH_PORT_OFFSET added (port 0 stays 0: an
// ephemeral port, for tests); an unusable offset refuses the listener.
// A request that arrives together with the peer's half-close is still run and answered
// before the connection ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/manager_thread.h"
#include "core/server_errors.h"
#include "core/sockets.h"
#include "core/tcp_server.h"
#include "core/timed_server.h"
#include "platform/socket.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace tovenmarsh::core {

class TVThread : public platform::TThread {
 public:
  virtual std::string ClassName() const;

 protected:
  // Leaves the manager's registry; derived overrides free their worker first and call this last.
  void DoTerminate() override;
  void HandleException(std::exception_ptr error) override;
};

// Creates a thread of class T and registers it with the manager (EShutdown once shut down).
template <class T, class... Args>
T& NewThread(Args&&... args) {
  TManagerThread* manager = ManagerThread();
  if (manager == nullptr || IsShutDown()) throw EShutdown("Server has been shut down: This error should not occur");
  auto thread = std::make_unique<T>(std::forward<Args>(args)...);
  T& result = *thread;
  manager->AddThread(std::move(thread));
  return result;
}

// The connections of a listener per client address (IPv4, network byte order).
class TAddressCounts {
 public:
  // Counts one more connection of address unless it has limit already.
  bool TryTake(uint32_t address, int limit);
  bool HasRoom(uint32_t address, int limit);
  int Count(uint32_t address);
  void Give(uint32_t address);

 private:
  std::mutex lock_;
  std::unordered_map<uint32_t, int> counts_;
};

// The connections of a listener and how long each has waited on its client: since it was
// opened, last sent something, or last received a good run of bytes (kProgressBytes), while
// its thread waits in a read. A client that trickles its request keeps waiting; one that
// uploads a large message does not.
class TWaitingConnections {
 public:
  void Add(const void* connection, TSocket socket, uint32_t address);
  // Marks the connection as waiting on its client (in a read, or in a pause of the server's own
  // such as a login penalty) or not; answers whether it has been made to give its place up.
  bool SetReading(const void* connection, bool reading);
  void Answered(const void* connection);
  // Bytes that arrived in a read.
  void Received(const void* connection, size_t bytes);
  // Before the socket is closed: it is never shut down afterwards, whatever number it gets.
  void Detach(const void* connection);
  // Once the connection has given its slot back.
  void Remove(const void* connection);
  // Shuts down the socket of the reading connection that has waited longest, when that is at
  // least minimum, after sending it farewell (best effort, never waiting; empty: nothing); true
  // (and its client's address) when one was.
  bool DropOldest(std::chrono::milliseconds minimum, uint32_t& address, const std::string& farewell = {});
  // Whether a reading connection has waited at least minimum.
  bool AnyWaiting(std::chrono::milliseconds minimum);
  // Connections shut down by DropOldest, or giving way (GiveWay), that have not given their
  // slot back yet.
  int Dropping();
  // What the listener's waiting clients need: per client address, those that wait for a
  // connection of that address to end (the address holds its share); besides, those that wait
  // only for a slot, less the slots that are free.
  void SetDemand(std::unordered_map<uint32_t, int> sameAddress, int anyAddress, int parked);
  // Set when a connection has given its slot back while clients wait (SetDemand's parked), so
  // that the listener hands the slot on at once.
  platform::TSocketInterrupt& Released() { return released_; }
  // Asked by a connection that has just completed a reply and may go on (a keep-alive client):
  // true when it has held its slot at least minimum and a waiting client would be served in
  // its place, counting the connections already on their way out. It then counts as giving way
  // (Dropping) until it has given its slot back, and must end after that reply. Busy clients
  // that never go quiet so take turns with those that wait, instead of holding the slots.
  bool GiveWay(const void* connection, std::chrono::milliseconds minimum);

 private:
  struct TEntry {
    TSocket socket;
    uint32_t address;
    bool reading;
    bool dropped;     // shut down to make room, or giving way: on its way out
    size_t received;  // bytes since `since`
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::time_point opened;
  };
  std::mutex lock_;
  std::unordered_map<const void*, TEntry> entries_;
  std::unordered_map<uint32_t, int> sameAddressDemand_;
  int anyAddressDemand_ = 0;
  int parked_ = 0;
  platform::TSocketInterrupt released_;
};

// The least time a connection must have waited on its client before a new client may take its
// slot.
inline constexpr std::chrono::milliseconds kDropAfter{2000};
// The least time a connection of a busy client holds its slot before it gives way to a waiting
// client (GiveWay): short, so that a queue of a hundred clients is served within two seconds
// or so, yet long enough that taking turns costs few new connections.
inline constexpr std::chrono::milliseconds kGiveWayAfter{100};
// How long a connection that gave way waits for its client to close after the last reply
// (reading and discarding what still arrives), so that the reply is not lost to a reset.
inline constexpr std::chrono::milliseconds kGiveWayLinger{1000};
// How long a client address that lost a connection to make room waits behind others.
inline constexpr std::chrono::milliseconds kDropMemory{10000};
// Bytes from its client that count as progress: the connection's wait starts again.
inline constexpr size_t kProgressBytes = 1024;
// The listen backlog of the servers that face clients: a burst of connections waits in the
// kernel rather than having its SYNs dropped (each of them would wait a second and more to try
// again).
inline constexpr int kListenBacklog = 128;

// Whether a client address is one of the installation's own (its hosts and gateways).
using TAddressTest = std::function<bool(uint32_t address)>;

// How a listener shares its connection slots among clients.
// - perAddress: most connections served at once per client address (0: no limit); a client
//   beyond it waits unserved in the listener's queue until one of its address's ends.
// - queueLength: most accepted clients waiting in that queue (0: the backlog's size). When it
//   is full, a newcomer takes the place of the latest client of the address that has the most
//   connections (served and waiting), unless its own address has as many: then it is closed.
// - dropWaiting: when every slot is taken and clients wait whose address has room, the
//   connections that have waited longest on their clients (kDropAfter at least) are shut
//   down, one per such client (a client that came while its address held its share waits for
//   one of those to end instead). Slots go to the waiting clients whose addresses hold the
//   fewest connections (served and waiting), those of addresses that lost one to make room in
//   the last kDropMemory after the others. Without it a client waits for a slot however long the others wait, and
//   a burst beyond the free slots waits in the kernel's backlog.
//   With dropWaiting, a connection whose protocol asks (TTCPServer::ShouldGiveWay, after a
//   complete reply) ends after that reply when clients wait that its end would serve and it
//   has held its slot kGiveWayAfter: busy keep-alive clients take turns with waiting ones.
//   Waiting clients whose own client has gone (closed before it was served) leave the queue.
// - trusted: addresses that may hold every slot but one (perAddress still limits the others).
// - refusal: sent (best effort, never waiting) to a client that is turned away unserved
//   because the queue is full, before its socket is closed; empty: closed without a word.
// - givingWay: sent the same way to a connection shut down to make room (dropWaiting) before
//   the shut-down; empty: nothing.
struct TConnectionPolicy {
  int perAddress = 0;
  int queueLength = 0;
  bool dropWaiting = false;
  TAddressTest trusted;
  std::string refusal;
  std::string givingWay;
};

// The policy of the servers that face clients (web, SMTP, POP3): perAddress connections per
// client address, a queue as long as kListenBacklog, and the longest-waiting connection making
// room when every slot is taken, so that clients that connect and send slowly (or nothing)
// cannot lock others out.
TConnectionPolicy ClientConnectionPolicy(int perAddress, TAddressTest trusted = {});

class TServerListenThread : public TVThread {
 public:
  using TAddressTest = core::TAddressTest;
  TServerListenThread(int port, TTCPServerClass serverClass, int maxConnections, int backlog,
                      TConnectionPolicy policy);

  std::string ClassName() const override { return "ServerListenThread"; }
  int Port() const { return port_; }
  int MaxConnections() const { return maxConnections_; }
  int Backlog() const { return backlog_; }
  int PerAddress() const { return perAddress_; }
  int QueueLength() const { return queueLength_; }
  const std::string& BindAddress() const { return bindAddress_; }
  // The protocol served: the class name without a leading "T" and a trailing "Server".
  std::string ProtocolName() const;
  // The port listened on (after the offset; the real one for port 0), waiting up to ms for the
  // listener to be ready; 0 when it is not.
  int WaitListening(uint32_t ms);

 protected:
  void Execute() override;
  void DoTerminate() override;

 private:
  TSocket OpenListener(int port);
  bool TakeSlot();
  void StartConnection(TSocket socket, uint32_t address);
  // Starts waiting clients whose address has room while slots are free, in the order the
  // policy gives (see TConnectionPolicy).
  void StartParked();
  // Shuts down longest-waiting connections for the waiting clients that only lack a slot.
  void MakeRoom();
  // Queues an accepted client that cannot be served yet.
  void Park(TSocket socket, uint32_t address);
  // Turns an accepted client away unserved: the refusal, then the close.
  void Refuse(TSocket socket);
  // Closes waiting clients whose peers have closed before they were served; when crowded (the
  // queue is full), also those that have finished sending, whatever they sent.
  void ForgetGone(bool crowded);
  // Tells the connections what the waiting clients need (TWaitingConnections::SetDemand).
  void PublishDemand();
  // Connections of address served and waiting.
  int Load(uint32_t address);
  bool AddressHasRoom(uint32_t address);
  void BackOff(int failures);
  // The connections one client address may hold at once (no limit without perAddress_).
  int ShareOf(uint32_t address) const;
  // Whether connections are counted per client address.
  bool Counted() const { return perAddress_ > 0 || dropWaiting_; }

  struct TParked {
    TSocket socket;
    uint32_t address;
    bool makesRoom;  // its address had room when it came: it waits only for a slot
  };

  const int port_;
  const int listenPort_;  // port_ with the offset, fixed when the listener is made
  const TTCPServerClass serverClass_;
  const int maxConnections_;
  const int backlog_;
  const int perAddress_;
  const int queueLength_;
  const bool dropWaiting_;
  const TAddressTest trusted_;
  const std::string refusal_;
  const std::string givingWay_;
  const std::string bindAddress_;  // always empty: all interfaces
  std::shared_ptr<platform::TSemaphore> slots_;
  std::shared_ptr<TAddressCounts> addresses_;
  std::shared_ptr<TWaitingConnections> waiting_;
  std::deque<TParked> parked_;
  std::chrono::steady_clock::time_point lastSweep_{};  // of waiting clients that have gone
  // Client addresses that lost a connection to make room, and when.
  std::unordered_map<uint32_t, std::chrono::steady_clock::time_point> recentDrops_;
  platform::TCriticalSection* sharedLock_ = nullptr;
  std::atomic<int> listeningPort_{0};
  platform::TEvent listening_;
};

class TServerThread : public TVThread {
 public:
  // Takes the socket and the duty to give one slot back (and the address's count, when
  // counted), whatever happens.
  TServerThread(std::shared_ptr<platform::TSemaphore> slots, TSocket socket,
                std::shared_ptr<TAddressCounts> addresses = nullptr, uint32_t address = 0,
                std::shared_ptr<TWaitingConnections> waiting = nullptr);
  ~TServerThread() override;

  void SetServer(std::unique_ptr<TTCPServer> server) { server_ = std::move(server); }
  TTCPServer* Server() const { return server_.get(); }

 protected:
  void Execute() override;
  void DoTerminate() override;

 private:
  bool Stopped() const;
  void Send(TTCPServer& server);
  void Read(TTCPServer& server);
  void Finish();
  // After the last reply of a connection that gave way: no more is sent, and what the client
  // still sends is read and dropped until it closes (kGiveWayLinger at most).
  void Linger();

  std::shared_ptr<platform::TSemaphore> slots_;
  TSocket socket_;
  std::shared_ptr<TAddressCounts> addresses_;
  uint32_t address_;
  std::shared_ptr<TWaitingConnections> waiting_;
  TConnectionInfo info_;
  std::unique_ptr<TTCPServer> server_;
  bool open_ = true;  // counted among the process's open connections
  bool gaveWay_ = false;
  std::chrono::steady_clock::time_point opened_;
};

class TDaemonThread : public TVThread {
 public:
  explicit TDaemonThread(std::chrono::milliseconds interval) : interval_(interval) {}

  void SetWakeEvent(platform::TEvent* event) { wake_ = event; }
  void SetDaemon(std::unique_ptr<TDaemon> daemon) { daemon_ = std::move(daemon); }
  std::chrono::milliseconds Interval() const { return interval_; }

 protected:
  void Execute() override;
  void DoTerminate() override;

 private:
  bool Stopped() const;

  const std::chrono::milliseconds interval_;
  platform::TEvent* wake_ = nullptr;
  std::unique_ptr<TDaemon> daemon_;
};

class TTaskThread : public TVThread {
 public:
  void SetTask(std::unique_ptr<TTask> task) { task_ = std::move(task); }

 protected:
  void Execute() override;
  void DoTerminate() override;

 private:
  std::unique_ptr<TTask> task_;
};

// What the process does when its last open connection has ended, before the allocator's free
// memory goes back to the system: subsystems let go of caches they can fill again (nullptr:
// nothing). Set it at start-up, before connections are served; it runs on the thread of the
// connection that ended, and an exception it raises is logged and goes no further.
void SetIdleRelease(std::function<void()> release);
// Runs the idle release and hands the allocator's free memory back (what the last connection's
// end does).
void ReleaseWhenIdle();

// port + TOVENMARSH_PORT_OFFSET for a listening port; 0 stays 0, an unset or empty offset
// adds nothing. An offset that is not a whole number from 0 up, or that takes the port past
// 65535, raises EVServer saying so: a misconfigured instance must never fall back to the
// real ports.
int ListeningPort(int port);

// Starts the listener of a port. MaxTCPCon, when above 0 and below maxConnections, lowers it.
// The policy's perAddress is kept to one less than the connection limit at most, so that
// another host always finds a slot; addresses that its trusted test accepts may hold that most.
// An unusable TOVENMARSH_PORT_OFFSET raises EVServer before anything is started, so the
// server's start fails and logs why.
TServerListenThread& StartTCPServer(int port, const TTCPServerClass& serverClass, int maxConnections, int backlog,
                                    TConnectionPolicy policy);
// The same with perAddress, dropWaiting and trusted as in TConnectionPolicy.
TServerListenThread& StartTCPServer(int port, const TTCPServerClass& serverClass, int maxConnections, int backlog,
                                    int perAddress = 0, bool dropWaiting = false, TAddressTest trusted = {});
// What the listeners that run listen on (all addresses), in the order they were started, once
// each is ready (waiting up to waitMs for each): "SMTP 25, POP3 110, HTTP 80" (the protocol is
// the class name without "T" and "Server"); empty when none runs.
std::string ListeningSummary(uint32_t waitMs);

// The hint of a failed bind: another instance (or a system daemon) has the port.
inline constexpr const char* kPortOffsetHint =
    "To run beside it, set TOVENMARSH_PORT_OFFSET=N to listen on ports 25+N, 110+N and 80+N";

// Starts a daemon thread that runs a new daemon every interval minutes and when woken. The
// returned daemon lives while its thread runs; keep its WakeEvent() to wake it later.
TDaemon& StartDaemon(const TDaemonClass& daemonClass, int intervalMinutes, platform::TThreadPriority priority);
TDaemon& StartDaemon(const TDaemonClass& daemonClass, std::chrono::milliseconds interval,
                     platform::TThreadPriority priority);
// Starts a task thread; with an owner the task shares the owner's lock. The returned task
// lives while its thread runs.
TTask& StartTask(TDaemon* owner, const TTaskClass& taskClass, platform::TThreadPriority priority);

}  // namespace tovenmarsh::core
