// POSIX implementation of the socket layer.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace tovenmarsh::platform {

namespace {

// Each thread keeps its own last error, so a code recorded here is read back only by
// LastSocketError on the same thread.
thread_local int t_last_socket_error = 0;

// Translates errno into the socket error code, records it as the thread's last error and returns
// it, so that callers can write "return Fail(errno)" or assign the result.
int Fail(int err) {
  t_last_socket_error = ErrnoToSocketError(err);
  return t_last_socket_error;
}

bool SetIntOption(TSocket s, int level, int name, int value) {
  if (setsockopt(s, level, name, &value, sizeof value) == 0) return true;
  Fail(errno);
  return false;
}

// Splits milliseconds into the timeval the kernel expects: 1500 ms becomes tv_sec 1 and tv_usec
// 500000.
bool SetTimeOption(TSocket s, int name, uint32_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (setsockopt(s, SOL_SOCKET, name, &tv, sizeof tv) == 0) return true;
  Fail(errno);
  return false;
}

// A socket time-out surfaces as EAGAIN on Linux; the Windows library calls it a time-out.
ssize_t TransferResult(ssize_t n) {
  // A result of 0 passes through unchanged; for a receive it means the peer closed the connection
  // in order.
  if (n >= 0) return n;
  const int err = errno;
  // On a blocking socket with SO_RCVTIMEO or SO_SNDTIMEO set, EAGAIN can only mean the time-out
  // expired, so it is reported as WSAETIMEDOUT and not as a would-block.
  t_last_socket_error = (err == EAGAIN || err == EWOULDBLOCK) ? WSAETIMEDOUT : ErrnoToSocketError(err);
  return -1;
}

}  // namespace

// Maps POSIX errno values onto the WSA-style codes declared with the socket layer; values without
// an entry fall through unchanged, so callers may see a raw errno.
int ErrnoToSocketError(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES: case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK: return WSAEWOULDBLOCK;
#endif
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    case ENOBUFS: case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: case EPIPE: return WSAESHUTDOWN;
    case ETOOMANYREFS: return WSAETOOMANYREFS;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ELOOP: return WSAELOOP;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case ENOTEMPTY: return WSAENOTEMPTY;
    case EUSERS: return WSAEUSERS;
    case EDQUOT: return WSAEDQUOT;
    case ESTALE: return WSAESTALE;
    case EREMOTE: return WSAEREMOTE;
    default: return err;
  }
}

// Maps getaddrinfo/getnameinfo results onto the WSA-style resolver codes; any code not listed
// becomes WSANO_RECOVERY.
int ResolverToSocketError(int gaiError) {
  switch (gaiError) {
    case 0: return 0;
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_FAIL: return WSANO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA: return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return WSANO_DATA;
#endif
    case EAI_MEMORY: return WSAENOBUFS;
    // EAI_SYSTEM leaves the real cause in errno, so this must run before anything else can change
    // errno.
    case EAI_SYSTEM: return ErrnoToSocketError(errno);
    default: return WSANO_RECOVERY;
  }
}

int LastSocketError() { return t_last_socket_error; }
void SetLastSocketError(int code) { t_last_socket_error = code; }

// Ignores SIGPIPE for the whole process, so a write to a closed peer fails with EPIPE and does not
// end the process; SendSome also passes MSG_NOSIGNAL on each call.
void IgnoreSigPipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

// The eventfd is non-blocking, so Reset on a counter that is already zero returns at once. If
// eventfd fails, fd_ stays negative and every member below does nothing.
TSocketInterrupt::TSocketInterrupt() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TSocketInterrupt::~TSocketInterrupt() {
  if (fd_ >= 0) close(fd_);
}

// Adds one to the eventfd counter, which makes its descriptor readable to any poll that is waiting
// on it.
void TSocketInterrupt::Set() {
  const uint64_t one = 1;
  if (fd_ >= 0) {
    ssize_t n = write(fd_, &one, sizeof one);
    (void)n;
  }
}

// One read of a plain eventfd returns the whole counter and sets it back to zero, so a single
// Reset clears any number of earlier Sets.
void TSocketInterrupt::Reset() {
  uint64_t value = 0;
  if (fd_ >= 0) {
    ssize_t n = read(fd_, &value, sizeof value);
    (void)n;
  }
}

// Polls with a zero time-out, so it only looks and leaves the counter as it is.
bool TSocketInterrupt::IsSet() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

namespace {

using Clock = std::chrono::steady_clock;

// poll() until an entry is ready or the deadline passes (never, when unlimited), going on
// after a signal; the entries' revents are cleared first. poll's count, 0 at the deadline, or
// -1 on a failure (recorded for LastSocketError).
int PollUntil(pollfd* fds, nfds_t count, bool unlimited, Clock::time_point deadline) {
  // The time left is measured again on each pass, so retries after EINTR still end at the first
  // deadline. When the wait is unlimited the deadline is not used and poll waits with -1.
  for (;;) {
    int timeoutMs = -1;
    if (!unlimited) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      // Round up so that a wait of a few microseconds still looks once without spinning.
      timeoutMs = left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
    }
    // Clears revents first so that callers never read readiness left over from an earlier pass.
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
    const int n = poll(fds, count, timeoutMs);
    if (n >= 0) return n;
    if (errno != EINTR) {
      Fail(errno);
      return -1;
    }
  }
}

}  // namespace

// A negative timeoutUs means wait without limit. A negative interruptFd leaves it out of the poll
// set.
TSocketWait WaitSocket(TSocket socket, bool forWrite, int64_t timeoutUs, int interruptFd) {
  const bool unlimited = timeoutUs < 0;
  // The deadline is fixed once, before the loop, so the total wait never grows however often the
  // loop goes round.
  const auto deadline = Clock::now() + std::chrono::microseconds(unlimited ? 0 : timeoutUs);
  pollfd fds[2];
  fds[0] = pollfd{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  fds[1] = pollfd{interruptFd, POLLIN, 0};
  const nfds_t count = interruptFd >= 0 ? 2 : 1;
  for (;;) {
    const int n = PollUntil(fds, count, unlimited, deadline);
    if (n < 0) return TSocketWait::Error;
    // The interrupt is checked before the time-out, so an interrupt that arrives together with the
    // deadline is reported as Interrupted.
    if (count == 2 && (fds[1].revents & POLLIN) != 0) return TSocketWait::Interrupted;
    if (n == 0) return TSocketWait::Timeout;
    if ((fds[0].revents & POLLNVAL) != 0) {
      t_last_socket_error = WSAENOTSOCK;
      return TSocketWait::Error;
    }
    // Any other event on the socket, such as POLLERR or POLLHUP, counts as Ready, and the
    // following send or receive then reports the actual error. When only the interrupt descriptor
    // shows an event other than POLLIN, the loop polls again.
    if (fds[0].revents != 0) return TSocketWait::Ready;
  }
}

// Waits for input on the socket, like WaitSocket, but also wakes when another thread calls Set on
// wake.
TSocketWait WaitSocketOrWake(TSocket socket, int64_t timeoutUs, int interruptFd, TSocketInterrupt& wake) {
  const bool unlimited = timeoutUs < 0;
  const auto deadline = Clock::now() + std::chrono::microseconds(unlimited ? 0 : timeoutUs);
  pollfd fds[3];
  fds[0] = pollfd{socket, POLLIN, 0};
  fds[1] = pollfd{wake.Fd(), POLLIN, 0};
  fds[2] = pollfd{interruptFd, POLLIN, 0};
  const nfds_t count = interruptFd >= 0 ? 3 : 2;
  for (;;) {
    const int n = PollUntil(fds, count, unlimited, deadline);
    if (n < 0) return TSocketWait::Error;
    if (count == 3 && (fds[2].revents & POLLIN) != 0) return TSocketWait::Interrupted;
    if (n == 0) return TSocketWait::Timeout;
    if ((fds[0].revents & POLLNVAL) != 0) {
      t_last_socket_error = WSAENOTSOCK;
      return TSocketWait::Error;
    }
    // The wake is cleared as soon as it is seen, so the caller's next wait blocks again until a
    // new Set.
    if ((fds[1].revents & POLLIN) != 0) wake.Reset();
    if (fds[0].revents != 0) return TSocketWait::Ready;
    // A wake that comes while the socket has nothing to read is reported as Timeout, so the caller
    // returns from the wait and checks its own state again.
    if ((fds[1].revents & POLLIN) != 0) return TSocketWait::Timeout;
  }
}

// The socket is IPv4 only and is created close-on-exec, so programs started by the process do not
// inherit it.
TSocket CreateTcpSocket() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) {
    Fail(errno);
    return kInvalidSocket;
  }
  return s;
}

// Lets a restarted listener bind its port again while connections from the previous run are still
// in TIME_WAIT.
bool SetReuseAddress(TSocket socket) { return SetIntOption(socket, SOL_SOCKET, SO_REUSEADDR, 1); }

// Binds to INADDR_ANY, which accepts connections on every local IPv4 interface.
bool BindAnyAddress(TSocket socket, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (bind(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  Fail(errno);
  return false;
}

bool ListenOn(TSocket socket, int backlog) {
  if (listen(socket, backlog) == 0) return true;
  Fail(errno);
  return false;
}

// Retries after a signal. A failure returns kInvalidSocket with the thread's last error set.
TSocket AcceptConnection(TSocket listener) {
  for (;;) {
    const int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0) {
      // Replies go out whole, each in one write: without this the tail of a long one waits for
      // the client's delayed acknowledgement of the part before it.
      const int on = 1;
      (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // a slower reply, nothing worse
      return s;
    }
    if (errno == EINTR) continue;
    Fail(errno);
    return kInvalidSocket;
  }
}

bool SetReceiveTimeout(TSocket socket, uint32_t ms) { return SetTimeOption(socket, SO_RCVTIMEO, ms); }
bool SetSendTimeout(TSocket socket, uint32_t ms) { return SetTimeOption(socket, SO_SNDTIMEO, ms); }
bool SetNoDelay(TSocket socket, bool on) { return SetIntOption(socket, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

// Reads the flags and writes them back only when the mode actually changes, which saves a system
// call when the socket is already in the wanted mode.
bool SetBlocking(TSocket socket, bool blocking) {
  const int flags = fcntl(socket, F_GETFL, 0);
  if (flags < 0) {
    Fail(errno);
    return false;
  }
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (wanted == flags || fcntl(socket, F_SETFL, wanted) == 0) return true;
  Fail(errno);
  return false;
}

// Sets SO_LINGER; with on true and seconds 0, close drops any unsent data and resets the
// connection instead of ending it in order.
bool SetLinger(TSocket socket, bool on, int seconds) {
  linger value{};
  value.l_onoff = on ? 1 : 0;
  value.l_linger = seconds;
  if (setsockopt(socket, SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0) return true;
  Fail(errno);
  return false;
}

bool ShutdownSocket(TSocket socket) {
  if (shutdown(socket, SHUT_RDWR) == 0) return true;
  Fail(errno);
  return false;
}

bool ShutdownSending(TSocket socket) {
  if (shutdown(socket, SHUT_WR) == 0) return true;
  Fail(errno);
  return false;
}

// Looks at one byte with MSG_PEEK, so any data waiting stays for the next receive. A result of 0
// means the peer closed; EAGAIN means the peer is still there with nothing sent yet.
bool PeerGone(TSocket socket) {
  char byte = 0;
  ssize_t n;
  do {
    n = recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
}

// POLLRDHUP, which is Linux-specific, reports a peer that has shut down its sending side even
// while unread data is still queued.
bool PeerFinished(TSocket socket) {
  pollfd p{socket, static_cast<short>(POLLIN | POLLRDHUP), 0};
  int n;
  do {
    n = poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Reads in 4096-byte chunks and discards them until nothing is left, giving the count of bytes
// dropped, or -1 on an error or when the peer has closed. It stops once 1 MiB (1048576 bytes) has
// been dropped.
ssize_t DropReceived(TSocket socket) {
  char buffer[4096];
  ssize_t total = 0;
  for (;;) {
    const ssize_t n = recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      total += n;
      if (total >= (ssize_t{1} << 20)) return total;  // a peer that floods is not read for ever
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return total;
    return -1;
  }
}

bool CloseSocketHandle(TSocket socket) {
  // After close the descriptor is released even when close reports EINTR: never retry.
  if (close(socket) == 0 || errno == EINTR) return true;
  Fail(errno);
  return false;
}

// Connects to address, which must already be in network byte order, and returns 0 or a socket
// error code. A timeoutMs of 0 waits without limit.
int ConnectWithTimeout(TSocket socket, uint32_t address, uint16_t port, uint32_t timeoutMs, int interruptFd) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = address;
  addr.sin_port = htons(port);
  if (!SetBlocking(socket, false)) return t_last_socket_error;
  int result = 0;
  // EINTR is handled like EINPROGRESS because an interrupted connect keeps going in the
  // background, so waiting for the socket to become writable still gives the outcome.
  if (connect(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      result = Fail(errno);
    } else {
      const int64_t waitUs = timeoutMs == 0 ? -1 : static_cast<int64_t>(timeoutMs) * 1000;
      switch (WaitSocket(socket, true, waitUs, interruptFd)) {
        case TSocketWait::Ready: {
          int err = 0;
          socklen_t len = sizeof err;
          // Writability only says that the attempt has finished; SO_ERROR holds whether it
          // actually succeeded.
          if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
          result = err == 0 ? 0 : Fail(err);
          break;
        }
        case TSocketWait::Timeout: result = t_last_socket_error = WSAETIMEDOUT; break;
        case TSocketWait::Interrupted: result = t_last_socket_error = WSAEINTR; break;
        case TSocketWait::Error: result = t_last_socket_error; break;
      }
    }
  }
  // SetBlocking may record an error of its own, so the connect's error is saved and put back. On
  // every path the socket is left blocking when this returns.
  const int saved = t_last_socket_error;
  SetBlocking(socket, true);
  t_last_socket_error = saved;
  return result;
}

ssize_t ReceiveSome(TSocket socket, void* buffer, size_t size) {
  ssize_t n;
  do {
    n = recv(socket, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  return TransferResult(n);
}

// MSG_NOSIGNAL stops SIGPIPE for this call. With dontWait, a full send buffer is reported as
// WSAEWOULDBLOCK, not as a time-out.
ssize_t SendSome(TSocket socket, const void* buffer, size_t size, bool dontWait) {
  ssize_t n;
  do {
    n = send(socket, buffer, size, MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0));
  } while (n < 0 && errno == EINTR);
  if (n < 0 && dontWait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    t_last_socket_error = WSAEWOULDBLOCK;
    return -1;
  }
  return TransferResult(n);
}

// sendfile moves the local copy "at" forward, and offset is written back only after progress, so a
// failed call leaves the caller's position unchanged.
ssize_t SendFileSome(TSocket socket, int fd, int64_t& offset, size_t count) {
  off_t at = static_cast<off_t>(offset);
  ssize_t n;
  do {
    n = ::sendfile(socket, fd, &at, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    t_last_socket_error = WSAEWOULDBLOCK;
    return -1;
  }
  if (n > 0) offset = static_cast<int64_t>(at);
  return TransferResult(n);
}

namespace {

// A socket that is not IPv4 returns false without recording an error, so the last error may be
// left over from an earlier call.
bool Endpoint(TSocket socket, bool peer, uint32_t& address, uint16_t& port) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  const int rc = peer ? getpeername(socket, reinterpret_cast<sockaddr*>(&addr), &len)
                      : getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) {
    Fail(errno);
    return false;
  }
  if (addr.sin_family != AF_INET) return false;
  address = addr.sin_addr.s_addr;
  port = ntohs(addr.sin_port);
  return true;
}

}  // namespace

bool LocalEndpoint(TSocket socket, uint32_t& address, uint16_t& port) { return Endpoint(socket, false, address, port); }
bool PeerEndpoint(TSocket socket, uint32_t& address, uint16_t& port) { return Endpoint(socket, true, address, port); }

// Takes the address in network byte order and gives dotted text, or an empty string if the
// conversion fails.
std::string AddressToText(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr addr{};
  addr.s_addr = address;
  if (inet_ntop(AF_INET, &addr, text, sizeof text) == nullptr) return std::string();
  return text;
}

bool TextToAddress(const std::string& text, uint32_t& address) {
  in_addr addr{};
  // inet_aton also accepts shortened and hexadecimal or octal forms such as "127.1", and not only
  // four decimal parts.
  if (inet_aton(text.c_str(), &addr) == 0) return false;
  address = addr.s_addr;
  return true;
}

bool ParseIPAddress(const std::string& text, std::array<unsigned char, 16>& bytes) {
  bytes.fill(0);
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    bytes[10] = 0xFF;
    bytes[11] = 0xFF;
    std::memcpy(bytes.data() + 12, v4, 4);
    return true;
  }
  return inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1;
}

// Returns the first IPv4 answer in network byte order. A result of 0 means no address was found,
// and the thread's last error then says why.
uint32_t LookupAddress(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &answer);
  if (rc != 0) {
    t_last_socket_error = ResolverToSocketError(rc);
    return 0;
  }
  uint32_t address = 0;
  for (addrinfo* a = answer; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
      address = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
      break;
    }
  }
  freeaddrinfo(answer);
  if (address == 0) t_last_socket_error = WSANO_DATA;
  return address;
}

std::string LookupName(uint32_t address) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = address;
  char host[NI_MAXHOST] = {};
  // NI_NAMEREQD makes the lookup fail when the address has no name, instead of returning the
  // numeric text.
  const int rc = getnameinfo(reinterpret_cast<sockaddr*>(&addr), sizeof addr, host, sizeof host, nullptr, 0, NI_NAMEREQD);
  if (rc != 0) {
    t_last_socket_error = ResolverToSocketError(rc);
    return std::string();
  }
  return host;
}

std::string LocalHostName() {
  char name[257] = {};
  // Passing one byte less than the buffer keeps a terminating zero even when gethostname truncates
  // a long name.
  if (gethostname(name, sizeof name - 1) != 0) {
    Fail(errno);
    return std::string();
  }
  return name;
}

// An empty name returns an empty string without a lookup. Otherwise the canonical name comes from
// the first answer only, and is empty if the resolver gave none.
std::string CanonicalName(const std::string& name) {
  if (name.empty()) return std::string();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* answer = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &answer);
  if (rc != 0) {
    t_last_socket_error = ResolverToSocketError(rc);
    return std::string();
  }
  std::string result = answer != nullptr && answer->ai_canonname != nullptr ? answer->ai_canonname : "";
  freeaddrinfo(answer);
  return result;
}

}  // namespace tovenmarsh::platform
