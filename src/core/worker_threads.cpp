// Listener, connection, daemon and task threads, and their starters.
#include "core/worker_threads.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/log.h"
#include "core/system_parameters.h"
#include "platform/allocator_arenas.h"
#include "platform/environment.h"
#include "platform/format.h"
#include "platform/socket.h"
#include "platform/tick.h"

namespace tovenmarsh::core {

using platform::Format;
using platform::TSocketWait;
using platform::TThreadPriority;

namespace {

TManagerThread& Manager() {
  TManagerThread* manager = ManagerThread();
  if (manager == nullptr || IsShutDown()) throw EShutdown("Server has been shut down: This error should not occur");
  return *manager;
}

// The listener threads that run, in the order they were started.
std::mutex g_listenersLock;
std::vector<TServerListenThread*> g_listeners;

void AddListener(TServerListenThread* listener) {
  std::lock_guard<std::mutex> guard(g_listenersLock);
  g_listeners.push_back(listener);
}

void RemoveListener(TServerListenThread* listener) {
  std::lock_guard<std::mutex> guard(g_listenersLock);
  g_listeners.erase(std::remove(g_listeners.begin(), g_listeners.end(), listener), g_listeners.end());
}

}  // namespace

// ---- TVThread ----

std::string TVThread::ClassName() const { return ShortClassName(typeid(*this)); }

void TVThread::DoTerminate() {
  try {
    if (IsShutDown()) return;
    if (TManagerThread* manager = ManagerThread()) manager->RemoveThread(this);
  } catch (...) {
    // The thread ends either way; a thread left on the manager's list is worth a log line.
    LogCurrentException("removing " + ClassName() + " from the manager");
  }
}

void TVThread::HandleException(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    LogException("in " + ClassName(), e, false);
  } catch (...) {
    WriteLog(TLogLevel::Exception, "(unknown) in " + ClassName());
  }
}

// ---- TServerListenThread ----

bool TAddressCounts::TryTake(uint32_t address, int limit) {
  std::lock_guard<std::mutex> guard(lock_);
  int& count = counts_[address];
  if (count >= limit) return false;
  ++count;
  return true;
}

bool TAddressCounts::HasRoom(uint32_t address, int limit) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = counts_.find(address);
  return found == counts_.end() || found->second < limit;
}

int TAddressCounts::Count(uint32_t address) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = counts_.find(address);
  return found == counts_.end() ? 0 : found->second;
}

void TAddressCounts::Give(uint32_t address) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = counts_.find(address);
  if (found == counts_.end()) return;
  if (--found->second <= 0) counts_.erase(found);
}

void TWaitingConnections::Add(const void* connection, TSocket socket, uint32_t address) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto now = platform::MonotonicNow();
  entries_[connection] = TEntry{socket, address, false, false, 0, now, now};
}

bool TWaitingConnections::SetReading(const void* connection, bool reading) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = entries_.find(connection);
  if (found == entries_.end()) return false;
  found->second.reading = reading && !found->second.dropped;
  return found->second.dropped;
}

void TWaitingConnections::Answered(const void* connection) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = entries_.find(connection);
  if (found == entries_.end()) return;
  found->second.since = platform::MonotonicNow();
  found->second.received = 0;
}

void TWaitingConnections::Received(const void* connection, size_t bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = entries_.find(connection);
  if (found == entries_.end()) return;
  TEntry& entry = found->second;
  entry.received += bytes;
  if (entry.received < kProgressBytes) return;
  entry.since = platform::MonotonicNow();
  entry.received = 0;
}

void TWaitingConnections::Detach(const void* connection) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = entries_.find(connection);
  if (found == entries_.end()) return;
  found->second.socket = kInvalidSocket;
  found->second.reading = false;
}

void TWaitingConnections::Remove(const void* connection) {
  std::lock_guard<std::mutex> guard(lock_);
  entries_.erase(connection);
  if (parked_ > 0) released_.Set();
}

bool TWaitingConnections::DropOldest(std::chrono::milliseconds minimum, uint32_t& address,
                                     const std::string& farewell) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto limit = platform::MonotonicNow() - minimum;
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const TEntry& entry = it->second;
    if (!entry.reading || entry.socket == kInvalidSocket || entry.since > limit) continue;
    if (oldest == entries_.end() || entry.since < oldest->second.since) oldest = it;
  }
  if (oldest == entries_.end()) return false;
  // The connection's own thread wakes from its read with the socket closed, ends and gives
  // the slot back; it is not asked again. It writes nothing meanwhile: it waits on its client.
  if (!farewell.empty()) (void)platform::SendSome(oldest->second.socket, farewell.data(), farewell.size(), true);
  platform::ShutdownSocket(oldest->second.socket);
  oldest->second.reading = false;
  oldest->second.dropped = true;
  address = oldest->second.address;
  return true;
}

bool TWaitingConnections::AnyWaiting(std::chrono::milliseconds minimum) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto limit = platform::MonotonicNow() - minimum;
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& entry) {
    return entry.second.reading && entry.second.socket != kInvalidSocket && entry.second.since <= limit;
  });
}

int TWaitingConnections::Dropping() {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int>(
      std::count_if(entries_.begin(), entries_.end(), [](const auto& entry) { return entry.second.dropped; }));
}

void TWaitingConnections::SetDemand(std::unordered_map<uint32_t, int> sameAddress, int anyAddress, int parked) {
  std::lock_guard<std::mutex> guard(lock_);
  parked_ = parked;
  sameAddressDemand_ = std::move(sameAddress);
  anyAddressDemand_ = anyAddress;
}

bool TWaitingConnections::GiveWay(const void* connection, std::chrono::milliseconds minimum) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = entries_.find(connection);
  if (found == entries_.end()) return false;
  TEntry& entry = found->second;
  if (entry.dropped || entry.socket == kInvalidSocket) return false;
  if (platform::MonotonicNow() - entry.opened < minimum) return false;
  // Each connection on its way out serves one waiting client already.
  int leaving = 0;
  int leavingHere = 0;
  for (const auto& [key, other] : entries_) {
    if (!other.dropped) continue;
    ++leaving;
    if (other.address == entry.address) ++leavingHere;
  }
  const auto same = sameAddressDemand_.find(entry.address);
  const bool wanted =
      (same != sameAddressDemand_.end() && same->second > leavingHere) || anyAddressDemand_ > leaving;
  if (!wanted) return false;
  entry.dropped = true;
  entry.reading = false;
  return true;
}

TConnectionPolicy ClientConnectionPolicy(int perAddress, TAddressTest trusted) {
  TConnectionPolicy policy;
  policy.perAddress = perAddress;
  policy.queueLength = kListenBacklog;
  policy.dropWaiting = true;
  policy.trusted = std::move(trusted);
  return policy;
}

TServerListenThread::TServerListenThread(int port, TTCPServerClass serverClass, int maxConnections, int backlog,
                                         TConnectionPolicy policy)
    : port_(port),
      listenPort_(ListeningPort(port)),
      serverClass_(std::move(serverClass)),
      maxConnections_(std::max(maxConnections, 1)),
      backlog_(backlog),
      perAddress_(policy.perAddress > 0 ? std::min(policy.perAddress, std::max(maxConnections_ - 1, 1)) : 0),
      queueLength_(std::max(policy.queueLength > 0 ? policy.queueLength : backlog, 1)),
      dropWaiting_(policy.dropWaiting),
      trusted_(std::move(policy.trusted)),
      refusal_(std::move(policy.refusal)),
      givingWay_(std::move(policy.givingWay)) {}

int TServerListenThread::ShareOf(uint32_t address) const {
  if (perAddress_ == 0) return std::numeric_limits<int>::max();
  // Another host always finds a slot, however much the installation's own hosts send.
  if (trusted_ && trusted_(address)) return std::max(perAddress_, std::max(maxConnections_ - 1, 1));
  return perAddress_;
}

bool TServerListenThread::AddressHasRoom(uint32_t address) {
  return !Counted() || addresses_->HasRoom(address, ShareOf(address));
}

int TServerListenThread::Load(uint32_t address) {
  int load = addresses_->Count(address);
  for (const TParked& parked : parked_) load += parked.address == address ? 1 : 0;
  return load;
}

std::string TServerListenThread::ProtocolName() const {
  std::string name = serverClass_.name;
  if (name.size() > 1 && name[0] == 'T') name.erase(0, 1);
  if (name.size() > 6 && name.compare(name.size() - 6, 6, "Server") == 0) name.resize(name.size() - 6);
  return name;
}

int TServerListenThread::WaitListening(uint32_t ms) {
  if (listening_.WaitFor(ms) != platform::TWaitResult::Signaled) return 0;
  return listeningPort_.load();
}

TSocket TServerListenThread::OpenListener(int port) {
  const TSocket s = platform::CreateTcpSocket();
  if (s == kInvalidSocket) SocketPanic(Format("ServerListenThread.execute.winsock.socket(%d)", port), true);
  // Stop then Start must bind again at once, whatever connections linger in TIME_WAIT.
  if (!platform::SetReuseAddress(s)) SocketPanic(Format("ServerListenThread.execute.winsock.setsockopt_0(%d)", port), true);
  if (!platform::BindAnyAddress(s, static_cast<uint16_t>(port))) {
    const std::string error = SocketErrorText(platform::LastSocketError());
    LogPanic(Format("ServerListenThread.execute.winsock.bind: Another server active on port(%d): %s. %s", port,
                    error.c_str(), kPortOffsetHint));
  }
  if (!platform::ListenOn(s, backlog_)) SocketPanic(Format("ServerListenThread.execute.winsock.listen(%d)", port), true);
  const TTimeouts timeouts = DefaultTimeouts();
  if (!platform::SetReceiveTimeout(s, static_cast<uint32_t>(timeouts.receiveTimeout))) {
    SocketPanic(Format("ServerListenThread.execute.winsock.setsockopt_1(%d)", port), true);
  }
  if (!platform::SetSendTimeout(s, static_cast<uint32_t>(timeouts.sendTimeout))) {
    SocketPanic(Format("ServerListenThread.execute.winsock.setsockopt_2(%d)", port), true);
  }
  // Accept never blocks: a connection that vanished between the wait and the accept must not
  // hold the listener. Accepted sockets are blocking.
  if (!platform::SetBlocking(s, false)) SocketPanic(Format("ServerListenThread.execute.winsock.ioctlsocket(%d)", port), true);
  return s;
}

bool TServerListenThread::TakeSlot() {
  for (int waited = 0; waited < 1000 && !Terminated(); waited += 100) {
    if (slots_->Acquire(100)) return true;
  }
  return false;
}

void TServerListenThread::BackOff(int failures) {
  // Accept failures such as too many open files last a while: wait longer each time instead
  // of spinning, up to 2 s.
  const uint32_t delay = std::min<uint32_t>(2000, 50u << std::min(failures - 1, 6));
  for (uint32_t slept = 0; slept < delay && !Terminated(); slept += 50) platform::Sleep(50);
}

void TServerListenThread::StartConnection(TSocket socket, uint32_t address) {
  // Until the thread runs, it owns the socket and the slot: freeing it returns both.
  auto owned =
      std::make_unique<TServerThread>(slots_, socket, Counted() ? addresses_ : nullptr, address, waiting_);
  TServerThread& thread = *owned;
  TManagerThread* manager = ManagerThread();
  if (manager == nullptr) throw EShutdown("Server has been shut down: This error should not occur");
  manager->AddThread(std::move(owned));
  try {
    std::unique_ptr<TTCPServer> server = serverClass_.create();
    server->SetThreadId(thread.ThreadId());
    server->SetLock(sharedLock_);
    thread.SetServer(std::move(server));
    thread.SetPriority(platform::PriorityBelow(TThreadPriority::Normal));
    thread.Start();
  } catch (...) {
    manager->DiscardThread(&thread);
    throw;
  }
}

void TServerListenThread::StartParked() {
  const auto now = platform::MonotonicNow();
  for (auto it = recentDrops_.begin(); it != recentDrops_.end();) {
    it = now - it->second > kDropMemory ? recentDrops_.erase(it) : std::next(it);
  }
  while (!parked_.empty() && !Terminated()) {
    // The waiting client whose address holds the fewest connections (served and waiting) goes
    // first, then one whose address has not just lost a connection to make room, then the
    // earliest: a host with many clients, or one whose clients keep being dropped and come
    // again, cannot keep a new one waiting behind its own.
    std::unordered_map<uint32_t, int> waitingPer;
    for (const TParked& parked : parked_) ++waitingPer[parked.address];
    auto next = parked_.end();
    std::pair<int, bool> best{0, false};
    for (auto it = parked_.begin(); it != parked_.end(); ++it) {
      if (!AddressHasRoom(it->address)) continue;
      const std::pair<int, bool> key{(Counted() ? addresses_->Count(it->address) : 0) + waitingPer[it->address],
                                     recentDrops_.count(it->address) > 0};
      if (next == parked_.end() || key < best) {
        next = it;
        best = key;
      }
    }
    if (next == parked_.end()) return;
    if (!slots_->Acquire(0)) return;
    if (Counted() && !addresses_->TryTake(next->address, ShareOf(next->address))) {
      slots_->Release();
      return;
    }
    const TParked parked = *next;
    parked_.erase(next);
    StartConnection(parked.socket, parked.address);
  }
}

void TServerListenThread::MakeRoom() {
  if (!waiting_ || parked_.empty()) return;
  // Clients that wait only for a slot, less the slots already being made free for them.
  // A client that came while its address held its share waits for one of those to end: it
  // makes no room, whatever ends meanwhile.
  int wanted = static_cast<int>(std::count_if(parked_.begin(), parked_.end(), [&](const TParked& parked) {
    return parked.makesRoom && AddressHasRoom(parked.address);
  }));
  wanted -= waiting_->Dropping() + slots_->Available();
  uint32_t address = 0;
  while (wanted-- > 0 && waiting_->DropOldest(kDropAfter, address, givingWay_)) {
    recentDrops_[address] = platform::MonotonicNow();
  }
}

void TServerListenThread::PublishDemand() {
  if (!waiting_) return;
  std::unordered_map<uint32_t, int> sameAddress;
  int anyAddress = 0;
  for (const TParked& parked : parked_) {
    if (AddressHasRoom(parked.address)) {
      ++anyAddress;
    } else {
      ++sameAddress[parked.address];
    }
  }
  waiting_->SetDemand(std::move(sameAddress), anyAddress - slots_->Available(), static_cast<int>(parked_.size()));
}

void TServerListenThread::ForgetGone(bool crowded) {
  // A client that closed before it was served (a benchmark's run ended, a browser gave up)
  // would take a slot only to find the end, and a full queue of them would turn live clients
  // away. One that sent a request and then closed cannot be told from one that only
  // half-closed and waits for its answer: it keeps its place unless the queue is full.
  for (auto it = parked_.begin(); it != parked_.end();) {
    if (platform::PeerGone(it->socket) || (crowded && platform::PeerFinished(it->socket))) {
      CloseSocket(it->socket);
      it = parked_.erase(it);
    } else {
      ++it;
    }
  }
}

void TServerListenThread::Refuse(TSocket socket) {
  if (!refusal_.empty()) {
    // What the client sent is read first, so that the close does not reset the connection
    // before the client has read the refusal.
    (void)platform::DropReceived(socket);
    (void)platform::SendSome(socket, refusal_.data(), refusal_.size(), true);
    (void)platform::ShutdownSending(socket);
  }
  CloseSocket(socket);
}

void TServerListenThread::Park(TSocket socket, uint32_t address) {
  if (parked_.size() >= static_cast<size_t>(queueLength_)) ForgetGone(true);
  if (parked_.size() >= static_cast<size_t>(queueLength_)) {
    // A full queue: the newcomer takes the place of the latest client of the address that
    // holds the most connections, so that many clients of a few hosts cannot keep others out.
    auto heaviest = parked_.end();
    int most = 0;
    for (auto it = parked_.begin(); it != parked_.end(); ++it) {
      const int load = Load(it->address);
      if (heaviest == parked_.end() || load >= most) {
        heaviest = it;
        most = load;
      }
    }
    if (heaviest == parked_.end() || Load(address) >= most) {
      Refuse(socket);
      return;
    }
    Refuse(heaviest->socket);
    parked_.erase(heaviest);
  }
  parked_.push_back({socket, address, AddressHasRoom(address)});
}

void TServerListenThread::Execute() {
  const int port = listenPort_;
  slots_ = std::make_shared<platform::TSemaphore>(maxConnections_, maxConnections_);
  addresses_ = std::make_shared<TAddressCounts>();
  if (dropWaiting_) waiting_ = std::make_shared<TWaitingConnections>();
  sharedLock_ = NewCriticalSection();
  const TSocket listener = OpenListener(port);
  uint32_t address = 0;
  uint16_t actual = static_cast<uint16_t>(port);
  platform::LocalEndpoint(listener, address, actual);
  LogMessage(Format("[%s listener started on port %d]", serverClass_.name.c_str(), actual));
  listeningPort_.store(actual);
  listening_.SetEvent();

  int failures = 0;  // accept failures in a row
  int errors = 0;    // exceptions in a row
  while (!Terminated()) {
    try {
      if (!parked_.empty()) {
        // Looked at now and then, not on every wake: each look costs a call per waiting client.
        const auto now = platform::MonotonicNow();
        if (now - lastSweep_ >= std::chrono::milliseconds(100)) {
          lastSweep_ = now;
          ForgetGone(false);
        }
        StartParked();
        MakeRoom();
      }
      PublishDemand();
      // Waiting clients are looked at again soon: connections end at any time.
      // A connection that ends while clients wait wakes the wait, so its slot is handed on at once.
      const int64_t timeout = parked_.empty() ? 1000000 : 50000;
      const TSocketWait wait = waiting_ ? platform::WaitSocketOrWake(listener, timeout, SocketInterruptFd(), waiting_->Released())
                                        : platform::WaitSocket(listener, false, timeout, SocketInterruptFd());
      if (wait == TSocketWait::Error) SocketError(Format("ServerListenThread.execute.winsock.select(%d)", actual), true);
      if (wait == TSocketWait::Timeout) continue;
      if (wait == TSocketWait::Interrupted) {
        if (!Terminated()) platform::Sleep(20);
        continue;
      }
      bool slot = true;
      if (waiting_) {
        // With every slot taken a client is still taken in to wait in the queue, or, with the
        // queue full, to be weighed against those in it, as long as some connection waits on
        // its client and can make room. Otherwise the burst waits in the kernel's backlog.
        slot = slots_->Acquire(0);
        if (!slot && parked_.size() >= static_cast<size_t>(queueLength_) && !waiting_->AnyWaiting(kDropAfter)) {
          platform::Sleep(50);
          continue;
        }
      } else if (!TakeSlot()) {
        continue;  // all slots busy: the connection waits in the backlog
      }
      if (Terminated()) {
        if (slot) slots_->Release();
        continue;
      }
      const TSocket socket = platform::AcceptConnection(listener);
      if (socket == kInvalidSocket) {
        if (slot) slots_->Release();
        const int code = platform::LastSocketError();
        // Nothing to take after all, or the peer gave up before we took it.
        if (code == platform::WSAEWOULDBLOCK || code == platform::WSAECONNABORTED) continue;
        // Log only the first of a run of failures, then back off.
        if (++failures == 1) SocketError(Format("ServerListenThread.execute.winsock.accept(%d)", actual), true);
        BackOff(failures);
        continue;
      }
      failures = 0;
      uint32_t address = 0;
      if (Counted()) {
        uint16_t peerPort = 0;
        platform::PeerEndpoint(socket, address, peerPort);
      }
      if (!slot) {
        Park(socket, address);
        continue;
      }
      if (Counted() && !addresses_->TryTake(address, ShareOf(address))) {
        slots_->Release();
        Park(socket, address);
        continue;
      }
      StartConnection(socket, address);
      errors = 0;
    } catch (const std::exception& e) {
      LogException("in ServerListenThread", e, false);
      // A failure that repeats at once (a broken wait, a failing protocol object) must not
      // spin and flood the log either.
      BackOff(std::max(failures, ++errors));
    }
  }
  CloseSocket(listener);
  for (const TParked& parked : parked_) CloseSocket(parked.socket);
  parked_.clear();
  LogMessage(Format("[%s listener stopped on port %d]", serverClass_.name.c_str(), actual));
}

void TServerListenThread::DoTerminate() {
  RemoveListener(this);
  TVThread::DoTerminate();
}

std::string ListeningSummary(uint32_t waitMs) {
  std::lock_guard<std::mutex> guard(g_listenersLock);
  std::string ports;
  for (TServerListenThread* listener : g_listeners) {
    const int port = listener->WaitListening(waitMs);
    if (port <= 0) continue;
    ports += Format("%s%s %d", ports.empty() ? "" : ", ", listener->ProtocolName().c_str(), port);
  }
  return ports;
}

// ---- TServerThread ----

namespace {

// Connections of every listener that have not ended yet.
std::atomic<int> g_openConnections{0};

std::mutex g_idleReleaseLock;
std::function<void()> g_idleRelease;

}  // namespace

void SetIdleRelease(std::function<void()> release) {
  std::lock_guard<std::mutex> guard(g_idleReleaseLock);
  g_idleRelease = std::move(release);
}

void ReleaseWhenIdle() {
  std::function<void()> release;
  {
    std::lock_guard<std::mutex> guard(g_idleReleaseLock);
    release = g_idleRelease;
  }
  if (release) {
    try {
      release();
    } catch (...) {
      // Only caches were to go: the memory stays, the connection's end must not fail for it.
      LogCurrentException("releasing memory when idle");
    }
  }
  (void)platform::ReleaseFreeMemory();
}

TServerThread::TServerThread(std::shared_ptr<platform::TSemaphore> slots, TSocket socket,
                             std::shared_ptr<TAddressCounts> addresses, uint32_t address,
                             std::shared_ptr<TWaitingConnections> waiting)
    : slots_(std::move(slots)),
      socket_(socket),
      addresses_(std::move(addresses)),
      address_(address),
      waiting_(std::move(waiting)) {
  g_openConnections.fetch_add(1);
  if (waiting_) waiting_->Add(this, socket_, address_);
}

TServerThread::~TServerThread() {
  WaitFor();
  Finish();
}

bool TServerThread::Stopped() const { return Terminated() || (server_ && server_->StopFlag()); }

void TServerThread::Send(TTCPServer& server) {
  TCPWrite(socket_, server.Output(), server.ReadSpec(), server.Hook(), server.Timeouts());
  if (waiting_) waiting_->Answered(this);
}

void TServerThread::Read(TTCPServer& server) {
  if (!waiting_) {
    TCPRead(socket_, server.Input(), server.ReadSpec(), server.Hook(), server.Timeouts());
    return;
  }
  waiting_->SetReading(this, true);
  TCPRead(socket_, server.Input(), server.ReadSpec(),
          [this, &server](size_t bytes, bool reading) {
            if (reading) waiting_->Received(this, bytes);
            return server.ProgressHook(bytes, reading);
          },
          server.Timeouts());
  waiting_->SetReading(this, false);
}

void TServerThread::Execute() {
  if (!server_) return;
  TTCPServer& server = *server_;
  opened_ = platform::MonotonicNow();
  GetConnectionInfo(socket_, info_);
  server.ConnectionInfo() = info_;
  server.Input().Clear();
  server.Output().Clear();
  server.SetSender([this, &server] {
    Send(server);
    if (server.Output().Status() != ssOK) return false;
    server.Output().Clear();
    return true;
  });
  server.SetWaitMarker([this](bool waiting) { return waiting_ ? waiting_->SetReading(this, waiting) : false; });
  server.SetGiveWay([this] {
    if (!waiting_ || gaveWay_) return gaveWay_;
    // Most replies come before the connection's turn is over: they cost no call and no lock.
    if (platform::MonotonicNow() - opened_ < kGiveWayAfter) return false;
    // A client that has sent more already is answered first: a connection never ends with a
    // request in it unanswered.
    if (platform::WaitSocket(socket_, false, 0, -1) != TSocketWait::Timeout) return false;
    gaveWay_ = waiting_->GiveWay(this, kGiveWayAfter);
    return gaveWay_;
  });
  server.SetFileSender([this, &server](int fd, int64_t offset, int64_t count) {
    if (server.Output().HasData()) {
      Send(server);
      if (server.Output().Status() != ssOK) return false;
      server.Output().Clear();
    }
    TCPSendFile(socket_, server.Output(), fd, offset, count, server.Hook(), server.Timeouts());
    if (waiting_) waiting_->Answered(this);
    return server.Output().Status() == ssOK;
  });
  try {
    if (server.Greeting()) {
      if (Stopped()) return;
      Send(server);
      server.DispatchStatus(server.Output().Status());
      server.Output().Clear();
    }
    if (server.Output().Status() == ssOK && !Stopped()) {
      do {
        server.Input().Clear();
        Read(server);
        if (Stopped()) break;
        // A peer that half-closes after its request has its close arrive in the same read as
        // the request: the request is still answered, and the close ends the loop after that.
        const uint8_t status = server.Input().Status();
        const bool peerClosed = status == ssConnectionClosed && server.Input().HasData();
        if (!peerClosed && !server.DispatchStatus(status)) break;
        if (server.Input().HasData()) {
          if (!server.Run()) break;
          if (server.Output().HasData()) {
            if (Stopped()) break;
            Send(server);
            if (Stopped()) break;
            if (!server.DispatchStatus(server.Output().Status())) break;
            server.Output().Clear();
          }
        }
        if (peerClosed) {
          server.DispatchStatus(status);
          break;
        }
      } while (!Stopped() && !server.CloseRequested());
    }
    if (!IsStopping()) {
      server.Output().Clear();
      if (server.Farewell() && !Stopped()) {
        Send(server);
        server.DispatchStatus(server.Output().Status());
        server.Output().Clear();
      }
      if (gaveWay_ && !Stopped()) Linger();
    }
  } catch (const ETCPServer&) {
    if (server.Output().HasData()) {
      try {
        Send(server);
      } catch (...) {
        // The last reply before a deliberate close: the connection ends either way, and a peer
        // that is gone already cannot be told more.
      }
    }
  }
}

void TServerThread::Linger() {
  if (!platform::ShutdownSending(socket_)) return;
  const auto end = platform::MonotonicNow() + kGiveWayLinger;
  for (auto now = platform::MonotonicNow(); now < end && !Stopped(); now = platform::MonotonicNow()) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - now).count();
    const TSocketWait wait = platform::WaitSocket(socket_, false, std::min<int64_t>(left, 100000), SocketInterruptFd());
    if (wait == TSocketWait::Timeout) continue;
    if (wait != TSocketWait::Ready || platform::DropReceived(socket_) < 0) return;
  }
}

void TServerThread::Finish() {
  if (waiting_) waiting_->Detach(this);
  if (socket_ != kInvalidSocket) {
    CloseSocket(socket_);
    socket_ = kInvalidSocket;
  }
  server_.reset();
  if (addresses_) {
    addresses_->Give(address_);
    addresses_.reset();
  }
  if (slots_) {
    slots_->Release();
    slots_.reset();
  }
  // Only now: until its slot is free again, a connection that was shut down to make room
  // counts as the room being made.
  if (waiting_) {
    waiting_->Remove(this);
    waiting_.reset();
  }
  // A round of large messages leaves the allocator's heaps with free holes between blocks
  // still in use, which it never gives back by itself, and caches filled by earlier work. When
  // the last open connection ends, the caches let go of what this busy spell did not use and
  // the holes go back; not after every connection, as the walk over the heaps holds their locks.
  if (open_) {
    open_ = false;
    if (g_openConnections.fetch_sub(1) == 1) ReleaseWhenIdle();
  }
}

void TServerThread::DoTerminate() {
  Finish();
  TVThread::DoTerminate();
}

// ---- TDaemonThread ----

bool TDaemonThread::Stopped() const { return Terminated() || (daemon_ && daemon_->StopFlag()); }

void TDaemonThread::Execute() {
  if (!daemon_ || wake_ == nullptr) return;
  const auto ms = interval_.count() <= 0 ? 0 : std::min<int64_t>(interval_.count(), platform::kInfinite - 1);
  for (;;) {
    const platform::TWaitResult result = wake_->WaitFor(static_cast<uint32_t>(ms));
    if (result == platform::TWaitResult::Signaled) wake_->ResetEvent();
    if (result == platform::TWaitResult::Abandoned) break;
    if (Stopped()) break;
    if (!daemon_->Run()) break;
    if (Stopped()) break;
  }
}

void TDaemonThread::DoTerminate() {
  if (daemon_) {
    LogMessage(Format("[%s stopped]", daemon_->ClassName().c_str()));
    daemon_.reset();
  }
  TVThread::DoTerminate();
}

// ---- TTaskThread ----

void TTaskThread::Execute() {
  if (!task_ || Terminated() || task_->StopFlag()) return;
  try {
    task_->Run();
  } catch (...) {
    // A one-shot task's failure ends only that task, but it must not go unseen.
    LogCurrentException("in " + ClassName());
  }
}

void TTaskThread::DoTerminate() {
  task_.reset();
  TVThread::DoTerminate();
}

// ---- starters ----

namespace {

// The offset's text as it may stand in the log: short, printable.
std::string PrintableOffset(const char* text) {
  std::string shown;
  for (const char* c = text; *c != '\0' && shown.size() < 40; ++c) {
    shown += (*c >= 0x20 && *c < 0x7f) ? *c : '?';
  }
  return shown;
}

}  // namespace

int ListeningPort(int port) {
  if (port <= 0) return port;
  const std::string setting = platform::GetEnvironment("TOVENMARSH_PORT_OFFSET");
  if (setting.empty()) return port;
  const char* text = setting.c_str();
  // Digits only: a sign, blanks or trailing letters mean the setting is not what was meant.
  long long offset = 0;
  bool number = true;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') {
      number = false;
      break;
    }
    offset = offset * 10 + (*c - '0');
    if (offset > 65535) break;  // too large whatever follows
  }
  if (!number) {
    throw EVServer(Format("TOVENMARSH_PORT_OFFSET \"%s\" is not a whole number from 0 to %d: not listening on port %d",
                          PrintableOffset(text).c_str(), 65535 - port, port));
  }
  if (port + offset > 65535) {
    throw EVServer(Format("TOVENMARSH_PORT_OFFSET \"%s\" takes port %d past 65535 (at most %d): not listening",
                          PrintableOffset(text).c_str(), port, 65535 - port));
  }
  return port + static_cast<int>(offset);
}

TServerListenThread& StartTCPServer(int port, const TTCPServerClass& serverClass, int maxConnections, int backlog,
                                    TConnectionPolicy policy) {
  const int configured = SystemParameters().GetInt("MaxTCPCon");
  if (configured > 0 && configured < maxConnections) maxConnections = configured;
  TServerListenThread& thread =
      NewThread<TServerListenThread>(port, serverClass, maxConnections, backlog, std::move(policy));
  try {
    thread.SetPriority(platform::PriorityAbove(TThreadPriority::Normal));
    AddListener(&thread);
    thread.Start();
  } catch (...) {
    RemoveListener(&thread);
    // A registered thread that never runs would never leave the registry, and the shut-down
    // would wait for it for ever.
    if (TManagerThread* manager = ManagerThread()) manager->DiscardThread(&thread);
    throw;
  }
  return thread;
}

TServerListenThread& StartTCPServer(int port, const TTCPServerClass& serverClass, int maxConnections, int backlog,
                                    int perAddress, bool dropWaiting, TAddressTest trusted) {
  TConnectionPolicy policy;
  policy.perAddress = perAddress;
  policy.dropWaiting = dropWaiting;
  policy.trusted = std::move(trusted);
  return StartTCPServer(port, serverClass, maxConnections, backlog, std::move(policy));
}

TDaemon& StartDaemon(const TDaemonClass& daemonClass, int intervalMinutes, TThreadPriority priority) {
  return StartDaemon(daemonClass, std::chrono::minutes(std::max(intervalMinutes, 0)), priority);
}

TDaemon& StartDaemon(const TDaemonClass& daemonClass, std::chrono::milliseconds interval, TThreadPriority priority) {
  TDaemonThread& thread = NewThread<TDaemonThread>(interval);
  try {
    platform::TEvent* wake = NewEvent();
    thread.SetWakeEvent(wake);
    std::unique_ptr<TDaemon> daemon = daemonClass.create();
    daemon->SetLock(NewCriticalSection());
    daemon->SetThreadId(thread.ThreadId());
    daemon->SetWakeEvent(wake);
    TDaemon& result = *daemon;
    LogMessage(Format("[%s started]", result.ClassName().c_str()));
    thread.SetDaemon(std::move(daemon));
    thread.SetPriority(priority);
    thread.Start();
    return result;
  } catch (...) {
    Manager().DiscardThread(&thread);
    throw;
  }
}

TTask& StartTask(TDaemon* owner, const TTaskClass& taskClass, TThreadPriority priority) {
  TTaskThread& thread = NewThread<TTaskThread>();
  try {
    std::unique_ptr<TTask> task = taskClass.create();
    if (owner != nullptr) task->SetLock(owner->SharedLock());
    task->SetThreadId(thread.ThreadId());
    TTask& result = *task;
    thread.SetTask(std::move(task));
    thread.SetPriority(priority);
    thread.Start();
    return result;
  } catch (...) {
    if (TManagerThread* manager = ManagerThread()) manager->DiscardThread(&thread);
    throw;
  }
}

}  // namespace tovenmarsh::core
