// Socket layer of the server core over the platform's POSIX sockets.
#include "core/sockets.h"

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <exception>

#include "core/log.h"
#include "core/server_errors.h"
#include "core/system_parameters.h"
#include "platform/format.h"

namespace tovenmarsh::core {

namespace {

using platform::TSocketWait;

// One interrupt shared by every thread: InterruptSockets sets it, PrepareSockets clears it, and
// every socket wait in this file watches its descriptor so that setting it wakes all blocked
// threads at once.
platform::TSocketInterrupt& Interrupt() {
  // Lives for the whole process: threads may look at it until the last one is joined.
  static platform::TSocketInterrupt interrupt;
  return interrupt;
}

// The last socket error is read here, so it must be called before any other socket call can
// overwrite that error.
std::string WithError(const std::string& context, bool append) {
  if (!append) return context;
  return context + ": " + SocketErrorText(platform::LastSocketError());
}

// Negative seconds count as 0, and the result is 64-bit because the microseconds of a large wait
// do not fit in an int; for example, 15 gives 15000000.
int64_t SecondsToMicros(int seconds) { return static_cast<int64_t>(std::max(seconds, 0)) * 1000000; }

// Sets the status first, then logs the text at "ErrorText" and keeps the same text in the buffer
// for the caller.
void Fail(TTCPBuffer& buffer, uint8_t status, const std::string& context, bool append) {
  buffer.SetStatus(status);
  buffer.SetErrorText(ReportSocketError(context, append));
}

// A read that would pass its maximum: the connection is out of step.
void FailTooLong(TTCPBuffer& buffer, const char* context) {
  // Setting the message-size error makes the appended text read "Message too long", although no
  // socket call failed.
  platform::SetLastSocketError(platform::WSAEMSGSIZE);
  Fail(buffer, ssSocketError, context, true);
}

// One receive into the receive area; maps a failure to its status.
size_t LowLevelReceive(TSocket socket, TTCPBuffer& buffer, size_t most) {
  // A single receive never takes more than the caller's `most` or the receive area can hold, so
  // the callers loop to collect more; a result of 0 is the peer's orderly close.
  const ssize_t n = platform::ReceiveSome(socket, buffer.ReceiveArea(), std::min(most, TTCPBuffer::kReceiveAreaSize));
  if (n > 0) {
    buffer.SetStatus(ssOK);
    return static_cast<size_t>(n);
  }
  if (n == 0) {
    buffer.SetStatus(ssConnectionClosed);
    return 0;
  }
  // Abort and reset count as a reset; not-connected and shut-down count as a close; a timeout is
  // ssTimeout; every other code is a plain socket error.
  switch (platform::LastSocketError()) {
    case platform::WSAECONNABORTED: case platform::WSAECONNRESET: buffer.SetStatus(ssConnectionReset); break;
    case platform::WSAENOTCONN: case platform::WSAESHUTDOWN: buffer.SetStatus(ssConnectionClosed); break;
    case platform::WSAETIMEDOUT: buffer.SetStatus(ssTimeout); break;
    default: buffer.SetStatus(ssSocketError); break;
  }
  return 0;
}

// One read round: waits for the first data, then takes what keeps arriving within the
// next-read wait, at most `most` bytes in all.
void ReadLevel1(TSocket socket, TTCPBuffer& buffer, const TProgressHook& progress, const TTimeouts& timeouts,
                size_t most) {
  buffer.SetStatus(ssOK);
  buffer.SetErrorText(std::string());
  // The first wait uses the first-read wait in seconds; a zero wait makes the round a poll.
  switch (platform::WaitSocket(socket, false, SecondsToMicros(timeouts.firstReadWait), SocketInterruptFd())) {
    case TSocketWait::Error: Fail(buffer, ssSocketError, "TCP_Read_level_1.winsock.select_1", true); return;
    case TSocketWait::Interrupted: buffer.SetStatus(ssCancelled); return;
    case TSocketWait::Timeout:
      // With a zero first-read wait, no data leaves ssOK and adds nothing, so the caller cannot
      // tell a poll from a read that got nothing.
      if (timeouts.firstReadWait > 0) buffer.SetStatus(ssTimeout);
      return;
    case TSocketWait::Ready: break;
  }
  size_t got = 0;
  for (;;) {
    // `most - got` is always positive here, because the loop ends once got reaches most, so the
    // round never passes its bound.
    const size_t n = LowLevelReceive(socket, buffer, most - got);
    if (buffer.Status() != ssOK) return;
    buffer.AddBytes(buffer.ReceiveArea(), n);
    got += n;
    if (progress && progress(n, true)) {
      buffer.SetStatus(ssCancelled);
      return;
    }
    if (got >= most) return;
    // The next-read wait is already in microseconds and is not converted; with the default 0, only
    // data already waiting is taken, and a timeout ends the round with ssOK.
    switch (platform::WaitSocket(socket, false, std::max(timeouts.nextReadWait, 0), SocketInterruptFd())) {
      case TSocketWait::Error: Fail(buffer, ssSocketError, "TCP_Read_level_1.winsock.select_2", true); return;
      case TSocketWait::Interrupted: buffer.SetStatus(ssCancelled); return;
      case TSocketWait::Timeout: return;
      case TSocketWait::Ready: break;
    }
  }
}

// The 4-byte big-endian length before a prefixed read; it may arrive in pieces.
bool ReadLengthPrefix(TSocket socket, TTCPBuffer& buffer, const TProgressHook& progress, const TTimeouts& timeouts,
                      uint32_t& length) {
  unsigned char prefix[4];
  size_t got = 0;
  // Every wait uses the first-read wait, and a timeout here is always ssTimeout, even with a zero
  // wait.
  while (got < sizeof prefix) {
    switch (platform::WaitSocket(socket, false, SecondsToMicros(timeouts.firstReadWait), SocketInterruptFd())) {
      case TSocketWait::Error: Fail(buffer, ssSocketError, "TCP_Read_level_1.winsock.select_1", true); return false;
      case TSocketWait::Interrupted: buffer.SetStatus(ssCancelled); return false;
      case TSocketWait::Timeout: buffer.SetStatus(ssTimeout); return false;
      case TSocketWait::Ready: break;
    }
    // Never more than was asked for; the bound also lets the compiler see the copy fits.
    const size_t n = std::min(LowLevelReceive(socket, buffer, sizeof prefix - got), sizeof prefix - got);
    if (buffer.Status() != ssOK) return false;
    // The prefix bytes are copied out of the receive area and never added to the buffer, so the
    // buffer holds only the payload.
    std::memcpy(prefix + got, buffer.ReceiveArea(), n);
    got += n;
    if (progress && progress(n, true)) {
      buffer.SetStatus(ssCancelled);
      return false;
    }
  }
  // Big-endian: the bytes 00 00 01 02 give 256 + 2 = 258.
  length = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) | (uint32_t{prefix[2]} << 8) | prefix[3];
  return true;
}

// The status of a failed send (not a would-block).
uint8_t SendFailureStatus(int code) {
  // Close to the receive mapping, except that a network reset and an unreachable host also count
  // as a reset.
  switch (code) {
    case platform::WSAENETRESET: case platform::WSAECONNABORTED: case platform::WSAECONNRESET:
    case platform::WSAEHOSTUNREACH: return ssConnectionReset;
    case platform::WSAENOTCONN: case platform::WSAESHUTDOWN: return ssConnectionClosed;
    case platform::WSAETIMEDOUT: return ssTimeout;
    default: return ssSocketError;
  }
}

// Waits (interruptibly) until a socket that took nothing can take more: true when it can; else
// the buffer holds the status (where names the failing step in the error text).
bool WaitToSendMore(TSocket socket, TTCPBuffer& buffer, const TTimeouts& timeouts, const char* where) {
  switch (platform::WaitSocket(socket, true, SecondsToMicros(timeouts.writeWait), SocketInterruptFd())) {
    case TSocketWait::Error: Fail(buffer, ssSocketError, where, true); return false;
    case TSocketWait::Interrupted: buffer.SetStatus(ssCancelled); return false;
    case TSocketWait::Timeout: buffer.SetStatus(ssTimeout); return false;
    case TSocketWait::Ready: return true;
  }
  // Reached only for a value outside the four waits.
  return false;
}

// After a send that took nothing: true when the socket could not take more yet and now can;
// otherwise false, with the failure's status in the buffer.
bool SendCanGoOn(TSocket socket, TTCPBuffer& buffer, const TTimeouts& timeouts, const char* where) {
  // The code is taken first, before the wait can change it; would-block means the socket's send
  // buffer is full, and any other code ends the send.
  const int code = platform::LastSocketError();
  if (code == platform::WSAEWOULDBLOCK) return WaitToSendMore(socket, buffer, timeouts, where);
  buffer.SetStatus(SendFailureStatus(code));
  return false;
}

// Sends all of [data, data + size); maps a failure to its status. Waits (interruptibly) while
// the socket takes nothing.
void SendAll(TSocket socket, TTCPBuffer& buffer, const char* data, size_t size, const TProgressHook& progress,
             const TTimeouts& timeouts, bool reportProgress) {
  // The chunk is at least 1, so a zero or negative sendChunk cannot produce zero-sized sends; for
  // example, 20000 bytes with the default 8192 go out in pieces of at most 8192, 8192 and 3616.
  const size_t chunk = static_cast<size_t>(std::max(timeouts.sendChunk, 1));
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = platform::SendSome(socket, data + sent, std::min(chunk, size - sent), true);
    if (n < 0) {
      if (SendCanGoOn(socket, buffer, timeouts, "TCP_Write_level_1.winsock.select_1")) continue;
      return;
    }
    sent += static_cast<size_t>(n);
    // reportProgress is false for the length prefix, so a progress hook counts only payload bytes.
    if (reportProgress && progress && progress(static_cast<size_t>(n), false)) {
      buffer.SetStatus(ssCancelled);
      return;
    }
  }
}

void WriteLevel1(TSocket socket, TTCPBuffer& buffer, const TProgressHook& progress, const TTimeouts& timeouts) {
  buffer.SetStatus(ssOK);
  buffer.SetErrorText(std::string());
  // As with reads, a timeout is ssTimeout only when writeWait is positive; with a zero wait that
  // times out, nothing is sent and the status stays ssOK.
  switch (platform::WaitSocket(socket, true, SecondsToMicros(timeouts.writeWait), SocketInterruptFd())) {
    case TSocketWait::Error: Fail(buffer, ssSocketError, "TCP_Write_level_1.winsock.select_1", true); return;
    case TSocketWait::Interrupted: buffer.SetStatus(ssCancelled); return;
    case TSocketWait::Timeout:
      if (timeouts.writeWait > 0) buffer.SetStatus(ssTimeout);
      return;
    case TSocketWait::Ready: break;
  }
  SendAll(socket, buffer, buffer.Data(), buffer.Length(), progress, timeouts, true);
}

}  // namespace

// The values come from the member initializers of TTimeouts.
TTimeouts DefaultTimeouts() { return TTimeouts{}; }
int DefaultIdleMinutes() { return 10; }

void TCPSendFile(TSocket socket, TTCPBuffer& buffer, int fd, int64_t offset, int64_t count,
                 const TProgressHook& progress, const TTimeouts& timeouts) {
  buffer.SetStatus(ssOK);
  buffer.SetErrorText(std::string());
  if (socket == kInvalidSocket) {
    buffer.SetStatus(ssSocketError);
    buffer.SetErrorText("INVALID_SOCKET");
    return;
  }
  // A count of zero or less skips the loop and leaves ssOK without sending anything.
  const int64_t end = offset + count;
  while (offset < end) {
    const ssize_t n = platform::SendFileSome(socket, fd, offset, static_cast<size_t>(end - offset));
    if (n < 0) {
      if (SendCanGoOn(socket, buffer, timeouts, "TCP_SendFile.winsock.select_1")) continue;
      return;
    }
    // A zero-byte send means the file gave no more data before the promised end.
    if (n == 0) {
      // The file is shorter than promised: the peer cannot be given the rest.
      buffer.SetStatus(ssSocketError);
      buffer.SetErrorText("TCP_SendFile: the file ended early");
      return;
    }
    // Progress is reported as a write (reading false), with the bytes of each piece.
    if (progress && progress(static_cast<size_t>(n), false)) {
      buffer.SetStatus(ssCancelled);
      return;
    }
  }
}

void InterruptSockets() { Interrupt().Set(); }
int SocketInterruptFd() { return Interrupt().Fd(); }

void PrepareSockets() {
  // With SIGPIPE ignored, a send to a peer that has gone returns an error instead of ending the
  // process.
  platform::IgnoreSigPipe();
  // A negative descriptor means the interrupt could not be made; errno is turned into the last
  // socket error so that the panic text names the cause.
  if (SocketInterruptFd() < 0) {
    platform::SetLastSocketError(platform::ErrnoToSocketError(errno));
    SocketPanic("winsock.WSAStartup", true);
  }
  // Clears an interrupt left set by an earlier shut-down, so the waits after a restart are not
  // cancelled at once.
  Interrupt().Reset();
}

void CloseSocket(TSocket socket) {
  if (socket == kInvalidSocket) return;
  // "Not connected" is expected from a socket that never connected or was already dropped, so it
  // is not reported; the handle is closed whether or not the shutdown succeeded.
  if (!platform::ShutdownSocket(socket) && platform::LastSocketError() != platform::WSAENOTCONN) {
    SocketWarning("TCP_Close.winsock.shutdown", true);
  }
  if (!platform::CloseSocketHandle(socket)) SocketWarning("TCP_Close.winsock.closesocket", true);
}

uint32_t ResolveHost(const std::string& name) {
  if (!name.empty() && name.find_first_not_of("0123456789.") == std::string::npos) {
    // 0.0.0.0 would reach this host itself: never an address to send mail to.
    uint32_t address = 0;
    if (platform::TextToAddress(name, address) && address != 0) return address;
    platform::SetLastSocketError(platform::WSAHOST_NOT_FOUND);
    return 0;
  }
  // An empty name fails with "Host not found" without a lookup.
  if (name.empty()) {
    platform::SetLastSocketError(platform::WSAHOST_NOT_FOUND);
    return 0;
  }
  return platform::LookupAddress(name);
}

void GetHostNames(std::string& hostName, std::string& shortName) {
  // If the local name cannot be read, both outputs end up empty; if the canonical name cannot be
  // found, the short name is used for both.
  shortName = platform::LocalHostName();
  if (shortName.empty()) {
    hostName.clear();
    return;
  }
  hostName = platform::CanonicalName(shortName);
  if (hostName.empty()) hostName = shortName;
}

void GetConnectionInfo(TSocket socket, TConnectionInfo& info) {
  // An invalid socket leaves info as it was; each endpoint's fields are filled only when the query
  // for that endpoint succeeds, so a failed query keeps the caller's values.
  if (socket == kInvalidSocket) return;
  // The local host names come from the system parameters (SetHostNames), not from the socket.
  info.localHostName = SystemParameters().HostName();
  info.localShortHostName = SystemParameters().ShortHostName();
  uint32_t address = 0;
  uint16_t port = 0;
  if (platform::LocalEndpoint(socket, address, port)) {
    info.localAddress = platform::AddressToText(address);
    info.localPort = port;
  }
  if (platform::PeerEndpoint(socket, address, port)) {
    info.peerAddress = platform::AddressToText(address);
    info.peerPort = port;
    info.peerHostName = platform::LookupName(address);
    if (info.peerHostName.empty()) info.peerHostName = info.peerAddress;
  }
}

std::string SocketErrorText(int code) {
  // Fixed English texts keyed by the platform's socket codes; any other code gives its number, for
  // example "Unknown Socket Error (9999)".
  switch (code) {
    case platform::WSAEINTR: return "Interrupted system call";
    case platform::WSAEBADF: return "Bad file number";
    case platform::WSAEACCES: return "Permission denied";
    case platform::WSAEFAULT: return "Bad address";
    case platform::WSAEINVAL: return "Invalid argument";
    case platform::WSAEMFILE: return "Too many open files";
    case platform::WSAEWOULDBLOCK: return "Operation would block";
    case platform::WSAEINPROGRESS: return "Operation now in progress";
    case platform::WSAEALREADY: return "Operation already in progress";
    case platform::WSAENOTSOCK: return "Socket operation on non-socket";
    case platform::WSAEDESTADDRREQ: return "Destination address required";
    case platform::WSAEMSGSIZE: return "Message too long";
    case platform::WSAEPROTOTYPE: return "Protocol wrong type for socket";
    case platform::WSAENOPROTOOPT: return "Protocol not available";
    case platform::WSAEPROTONOSUPPORT: return "Protocol not supported";
    case platform::WSAESOCKTNOSUPPORT: return "Socket type not supported";
    case platform::WSAEOPNOTSUPP: return "Operation not supported on socket";
    case platform::WSAEPFNOSUPPORT: return "Protocol family not supported";
    case platform::WSAEAFNOSUPPORT: return "Address family not supported by protocol family";
    case platform::WSAEADDRINUSE: return "Address already in use";
    case platform::WSAEADDRNOTAVAIL: return "Can't assign requested address";
    case platform::WSAENETDOWN: return "Network is down";
    case platform::WSAENETUNREACH: return "Network is unreachable";
    case platform::WSAENETRESET: return "Network dropped connection on reset";
    case platform::WSAECONNABORTED: return "Software caused connection abort";
    case platform::WSAECONNRESET: return "Connection reset by peer";
    case platform::WSAENOBUFS: return "No buffer space available";
    case platform::WSAEISCONN: return "Socket is already connected";
    case platform::WSAENOTCONN: return "Socket is not connected";
    case platform::WSAESHUTDOWN: return "Can't send after socket shutdown";
    case platform::WSAETOOMANYREFS: return "Too many references: can't splice";
    case platform::WSAETIMEDOUT: return "Connection timed out";
    case platform::WSAECONNREFUSED: return "Connection refused";
    case platform::WSAELOOP: return "Too many levels of symbolic links";
    case platform::WSAENAMETOOLONG: return "File name too long";
    case platform::WSAEHOSTDOWN: return "Host is down";
    case platform::WSAEHOSTUNREACH: return "No route to host";
    case platform::WSAENOTEMPTY: return "Directory not empty";
    case platform::WSAEPROCLIM: return "Too many processes";
    case platform::WSAEUSERS: return "Too many users";
    case platform::WSAEDQUOT: return "Disk quota exceeded";
    case platform::WSAESTALE: return "Stale NFS file handle";
    case platform::WSAEREMOTE: return "Too many levels of remote in path";
    case platform::WSASYSNOTREADY: return "Network sub-system is unusable";
    case platform::WSAVERNOTSUPPORTED: return "WSOCK32.DLL DLL cannot support this application";
    case platform::WSANOTINITIALISED: return "WSOCK32.DLL not initialized";
    case platform::WSAHOST_NOT_FOUND: return "Host not found";
    case platform::WSATRY_AGAIN: return "Non-authoritative host not found";
    case platform::WSANO_RECOVERY: return "Non-recoverable error";
    case platform::WSANO_DATA: return "No Data";
    default: return platform::Format("Unknown Socket Error (%d)", code);
  }
}

void SocketPanic(const std::string& context, bool append) { LogPanic(WithError(context, append)); }

void SocketError(const std::string& context, bool append) {
  const std::string text = WithError(context, append);
  // The raised message adds the product name and a colon before the text that was logged.
  LogError<EWinsockError>(text, false);
  throw EWinsockError(std::string(kProductName) + ":" + text);
}

void SocketWarning(const std::string& context, bool append) { LogWarning(WithError(context, append), true); }

// Used by Fail, so every socket failure in a buffer is logged once, at "ErrorText".
std::string ReportSocketError(const std::string& context, bool append) {
  std::string text = WithError(context, append);
  LogErrorText(text);
  return text;
}

void TCPRead(TSocket socket, TTCPBuffer& buffer, TReadSpec& spec, const TProgressHook& progress,
             const TTimeouts& timeouts) {
  buffer.SetStatus(ssOK);
  buffer.SetErrorText(std::string());
  if (socket == kInvalidSocket) {
    buffer.SetStatus(ssSocketError);
    buffer.SetErrorText("INVALID_SOCKET");
    return;
  }
  try {
    // A maximum of 0 means the default of 64 MiB.
    const size_t maximum = spec.maximum > 0 ? spec.maximum : kDefaultMaxRead;
    if (spec.lengthPrefix) {
      uint32_t length = 0;
      if (!ReadLengthPrefix(socket, buffer, progress, timeouts, length)) return;
      if (length > maximum) {
        FailTooLong(buffer, "TCP_Read.length_prefix");
        return;
      }
      // spec.count is overwritten with the received length, so the count branch below reads
      // exactly that many bytes (unless a terminator is also set); a length of 0 ends the read at
      // once with nothing read.
      spec.count = length;
      if (length == 0) return;
    }
    // Bytes left below the maximum, counting what the buffer already holds; for example, a maximum
    // of 100 with 40 bytes already held leaves 60.
    auto room = [&] { return maximum > buffer.Length() ? maximum - buffer.Length() : 0; };
    // The branches are tried in order: terminator, then count, then one plain round.
    if (!spec.terminator.empty()) {
      do {
        if (room() == 0) {
          FailTooLong(buffer, "TCP_Read.terminator");
          return;
        }
        ReadLevel1(socket, buffer, progress, timeouts, room());
      } while (buffer.Status() == ssOK && !buffer.EndsWith(spec.terminator));
    } else if (spec.count > 0) {
      // A count above the maximum fails before anything is read.
      if (static_cast<uint64_t>(spec.count) > maximum) {
        FailTooLong(buffer, "TCP_Read.count");
        return;
      }
      // Never read past the counted bytes: what follows belongs to the next read.
      const size_t count = static_cast<size_t>(spec.count);
      // The count is measured against the whole buffer length; for example, with a count of 10, a
      // first round of 6 bytes leaves a second round that asks for only 4.
      while (buffer.Length() < count && buffer.Status() == ssOK) {
        ReadLevel1(socket, buffer, progress, timeouts, count - buffer.Length());
      }
    } else {
      if (room() == 0) {
        FailTooLong(buffer, "TCP_Read.limit");
        return;
      }
      ReadLevel1(socket, buffer, progress, timeouts, room());
    }
  } catch (const std::exception&) {
    // An exception from the buffer or the hook becomes a socket error, with the last socket error
    // appended.
    Fail(buffer, ssSocketError, "Exception in TCP_Read", true);
  }
}

void TCPWrite(TSocket socket, TTCPBuffer& buffer, const TReadSpec& spec, const TProgressHook& progress,
              const TTimeouts& timeouts) {
  if (socket == kInvalidSocket) {
    buffer.SetStatus(ssSocketError);
    buffer.SetErrorText("INVALID_SOCKET");
    return;
  }
  // An empty buffer sends nothing and leaves the status and error text as they were.
  if (!buffer.HasData()) return;
  try {
    buffer.SetStatus(ssOK);
    buffer.SetErrorText(std::string());
    if (spec.lengthPrefix) {
      // The prefix is the buffer length cut to 32 bits, big-endian: 258 bytes give 00 00 01 02. It
      // is sent without the write wait that WriteLevel1 makes.
      const auto n = static_cast<uint32_t>(buffer.Length());
      const char prefix[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                              static_cast<char>(n)};
      SendAll(socket, buffer, prefix, sizeof prefix, progress, timeouts, false);
    }
    // The data goes out only after the whole prefix was sent.
    if (buffer.Status() == ssOK) WriteLevel1(socket, buffer, progress, timeouts);
  } catch (const std::exception&) {
    Fail(buffer, ssSocketError, "Exception in TCP_Write", true);
  }
}

}  // namespace tovenmarsh::core
