// The POSIX socket layer over loopback: error-code mapping, address texts, waits with
// interrupt, non-blocking connect and the tick counter.
#include <array>
#include <cerrno>
#include <chrono>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/date_time.h"
#include "platform/socket.h"
#include "platform/tick.h"

namespace tovenmarsh::platform {
namespace {

// Parses the dotted text into the numeric form the connect helpers take; a failed parse records a
// test failure and yields 0.
uint32_t Loopback() {
  uint32_t a = 0;
  EXPECT_TRUE(TextToAddress("127.0.0.1", a));
  return a;
}

// A listening socket on an ephemeral loopback port.
struct Listener {
  TSocket fd = CreateTcpSocket();
  uint16_t port = 0;
  // Binding port 0 lets the system pick a free port, which LocalEndpoint then reads back into
  // port.
  explicit Listener(int backlog = 5) {
    EXPECT_NE(fd, kInvalidSocket);
    EXPECT_TRUE(SetReuseAddress(fd));
    EXPECT_TRUE(BindAnyAddress(fd, 0));
    EXPECT_TRUE(ListenOn(fd, backlog));
    uint32_t addr = 0;
    EXPECT_TRUE(LocalEndpoint(fd, addr, port));
  }
  // Closing here frees the port when a Listener leaves scope, which ConnectFailuresGiveTheirCodes
  // relies on to get a port that refuses connections.
  ~Listener() { CloseSocketHandle(fd); }
};

TEST(SocketErrors, ErrnoMapsToWindowsSocketsCodes) {
  const struct {
    int err;
    int code;
  } cases[] = {
      {0, 0},
      {EINTR, 10004},         {EBADF, 10009},           {EACCES, 10013},       {EFAULT, 10014},
      {EINVAL, 10022},        {EMFILE, 10024},          {ENFILE, 10024},       {EAGAIN, 10035},
      {EINPROGRESS, 10036},   {EALREADY, 10037},        {ENOTSOCK, 10038},     {EDESTADDRREQ, 10039},
      {EMSGSIZE, 10040},      {EPROTOTYPE, 10041},      {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043},
      {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},    {EPFNOSUPPORT, 10046}, {EAFNOSUPPORT, 10047},
      {EADDRINUSE, 10048},    {EADDRNOTAVAIL, 10049},   {ENETDOWN, 10050},     {ENETUNREACH, 10051},
      {ENETRESET, 10052},     {ECONNABORTED, 10053},    {ECONNRESET, 10054},   {ENOBUFS, 10055},
      {EISCONN, 10056},       {ENOTCONN, 10057},        {ESHUTDOWN, 10058},    {EPIPE, 10058},
      {ETOOMANYREFS, 10059},  {ETIMEDOUT, 10060},       {ECONNREFUSED, 10061}, {ELOOP, 10062},
      {ENAMETOOLONG, 10063},  {EHOSTDOWN, 10064},       {EHOSTUNREACH, 10065}, {ENOTEMPTY, 10066},
      {EUSERS, 10068},        {EDQUOT, 10069},          {ESTALE, 10070},       {EREMOTE, 10071},
  };
  // EMFILE and ENFILE share one code, as do ESHUTDOWN and EPIPE, and errno 0 maps to 0.
  for (const auto& c : cases) EXPECT_EQ(ErrnoToSocketError(c.err), c.code) << "errno " << c.err;
  // Resolver failures are mapped by a separate function into their own range, 11001 to 11003.
  EXPECT_EQ(ResolverToSocketError(EAI_NONAME), 11001);
  EXPECT_EQ(ResolverToSocketError(EAI_AGAIN), 11002);
  EXPECT_EQ(ResolverToSocketError(EAI_FAIL), 11003);
}

TEST(SocketAddresses, DottedTextBothWaysAndLookups) {
  uint32_t a = 0;
  ASSERT_TRUE(TextToAddress("10.0.0.1", a));
  EXPECT_EQ(AddressToText(a), "10.0.0.1");
  // An octet above 255 and a host name are both refused, so TextToAddress does no name lookup.
  EXPECT_FALSE(TextToAddress("10.0.0.256", a));
  EXPECT_FALSE(TextToAddress("host.example", a));
  EXPECT_EQ(AddressToText(LookupAddress("localhost")).substr(0, 4), "127.");
  // A failed lookup returns address 0 and leaves a resolver code from the 11001 to 11004 range as
  // the last socket error; the .invalid top-level domain never resolves.
  EXPECT_EQ(LookupAddress("no-such-host.invalid"), 0u);
  EXPECT_GE(LastSocketError(), 11001);
  EXPECT_LE(LastSocketError(), 11004);
  EXPECT_FALSE(LocalHostName().empty());
}

TEST(SocketAddresses, IPv4AndIPv6TextsToSixteenBytes) {
  using TBytes = std::array<unsigned char, 16>;
  // An IPv4 text becomes its IPv4-mapped IPv6 form: ten zero bytes, two 0xFF bytes, then the four
  // octets.
  const TBytes kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1};
  TBytes loopback6{};
  loopback6[15] = 1;
  // Hex digits may be upper case; in 2001:DB8::ABCD the '::' stands for the ten zero bytes between
  // the second group and the last.
  const TBytes kDocumentation = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd};
  const struct {
    const char* text;
    bool ok;
    TBytes bytes;
  } cases[] = {
      {"192.0.2.1", true, kMapped},
      {"::ffff:192.0.2.1", true, kMapped},  // the same address written as IPv6
      {"::1", true, loopback6},
      {"2001:DB8::ABCD", true, kDocumentation},
      {"192.0.2", false, {}},
      {"192.0.2.256", false, {}},
      {"192.0.2.1 ", false, {}},
      {"[::1]", false, {}},       // brackets and zones are the caller's to take off
      {"fe80::1%lo", false, {}},
      {"2001:db8::1::2", false, {}},
      {"mail.example", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    TBytes bytes;
    // Filling with 0x55 first shows that a successful parse writes all sixteen bytes; after a
    // failed parse the buffer is not checked.
    bytes.fill(0x55);
    EXPECT_EQ(ParseIPAddress(c.text, bytes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
}

TEST(SocketLoopback, AcceptTransferCloseAndWaits) {
  Listener l;
  TSocket c = CreateTcpSocket();
  // ConnectWithTimeout returns 0 on success and a socket error code otherwise; -1 as the last
  // argument passes no interrupt descriptor.
  ASSERT_EQ(ConnectWithTimeout(c, Loopback(), l.port, 2000, -1), 0);
  // A pending connection makes the listening socket readable, so the following accept does not
  // block.
  EXPECT_EQ(WaitSocket(l.fd, false, 2000000, -1), TSocketWait::Ready);
  TSocket s = AcceptConnection(l.fd);
  ASSERT_NE(s, kInvalidSocket);

  uint32_t addr = 0;
  uint16_t port = 0;
  ASSERT_TRUE(PeerEndpoint(s, addr, port));
  EXPECT_EQ(AddressToText(addr), "127.0.0.1");
  uint16_t cport = 0;
  ASSERT_TRUE(LocalEndpoint(c, addr, cport));
  // The peer port the server sees equals the client's local port, so both ends describe the same
  // connection.
  EXPECT_EQ(port, cport);

  // With nothing sent yet the server side is not readable and a short wait times out, while a
  // freshly connected socket is writable at once.
  EXPECT_EQ(WaitSocket(s, false, 1000, -1), TSocketWait::Timeout);
  EXPECT_EQ(WaitSocket(c, true, 1000000, -1), TSocketWait::Ready);
  ASSERT_EQ(SendSome(c, "hello", 5), 5);
  EXPECT_EQ(WaitSocket(s, false, 2000000, -1), TSocketWait::Ready);
  char buf[16];
  ASSERT_EQ(ReceiveSome(s, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");

  EXPECT_TRUE(SetReceiveTimeout(s, 50));
  // The layer reports a receive time-out as WSAETIMEDOUT, not as the code EAGAIN gets in the
  // mapping table.
  EXPECT_EQ(ReceiveSome(s, buf, sizeof buf), -1) << "a receive time-out";
  EXPECT_EQ(LastSocketError(), WSAETIMEDOUT);

  EXPECT_TRUE(SetNoDelay(c, true));
  EXPECT_TRUE(SetSendTimeout(c, 3000));
  CloseSocketHandle(c);
  EXPECT_EQ(WaitSocket(s, false, 2000000, -1), TSocketWait::Ready) << "a close is readable";
  // An orderly close by the peer reads as 0 bytes, not as an error.
  EXPECT_EQ(ReceiveSome(s, buf, sizeof buf), 0);
  // Writing to the closed peer fails instead of raising SIGPIPE.
  ssize_t n = 0;
  // The first sends after the peer closed may still succeed because the data is only queued; up to
  // ten tries give the peer's reset time to make a send fail.
  for (int i = 0; i < 10 && n >= 0; ++i) n = SendSome(s, "x", 1);
  EXPECT_EQ(n, -1);
  EXPECT_TRUE(LastSocketError() == WSAECONNRESET || LastSocketError() == WSAESHUTDOWN) << LastSocketError();
  CloseSocketHandle(s);
}

// A reply goes out in one write; with Nagle's algorithm on, its tail would wait for the
// client's delayed acknowledgement of the part before it.
TEST(SocketLoopback, AcceptedSocketsSendWithoutDelay) {
  Listener l;
  TSocket c = CreateTcpSocket();
  ASSERT_EQ(ConnectWithTimeout(c, Loopback(), l.port, 2000, -1), 0);
  TSocket s = AcceptConnection(l.fd);
  ASSERT_NE(s, kInvalidSocket);
  int on = 0;
  socklen_t size = sizeof on;
  ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
  // Nothing here sets TCP_NODELAY on the accepted socket, so AcceptConnection must turn it on.
  EXPECT_NE(on, 0);
  CloseSocketHandle(s);
  CloseSocketHandle(c);
}

TEST(SocketLoopback, ResetIsReportedAsConnectionReset) {
  Listener l;
  TSocket c = CreateTcpSocket();
  ASSERT_EQ(ConnectWithTimeout(c, Loopback(), l.port, 2000, -1), 0);
  TSocket s = AcceptConnection(l.fd);
  ASSERT_NE(s, kInvalidSocket);
  ASSERT_TRUE(SetLinger(c, true, 0));  // close with RST
  CloseSocketHandle(c);
  ASSERT_EQ(WaitSocket(s, false, 2000000, -1), TSocketWait::Ready);
  char buf[4];
  // A reset reads back as -1 with WSAECONNRESET, unlike the orderly close that reads 0.
  EXPECT_EQ(ReceiveSome(s, buf, sizeof buf), -1);
  EXPECT_EQ(LastSocketError(), WSAECONNRESET);
  CloseSocketHandle(s);
}

TEST(SocketLoopback, InterruptWakesEveryWaitUntilReset) {
  Listener l;
  TSocketInterrupt interrupt;
  EXPECT_FALSE(interrupt.IsSet());
  interrupt.Set();
  EXPECT_TRUE(interrupt.IsSet());
  // With no time limit (-1) the wait can end only through the interrupt descriptor; Set leaves it
  // readable, so a second wait is interrupted as well.
  EXPECT_EQ(WaitSocket(l.fd, false, -1, interrupt.Fd()), TSocketWait::Interrupted);
  EXPECT_EQ(WaitSocket(l.fd, false, -1, interrupt.Fd()), TSocketWait::Interrupted) << "stays set";
  // A connect that would wait (the peer's accept queue is full) is interrupted too.
  Listener full(0);
  std::vector<TSocket> clients;
  int result = 0;
  // A zero backlog lets only a few handshakes complete, so the loop keeps connecting until one has
  // to wait and the set interrupt ends that wait with WSAEINTR; eight tries bound the loop.
  for (int i = 0; i < 8 && result == 0; ++i) {
    clients.push_back(CreateTcpSocket());
    result = ConnectWithTimeout(clients.back(), Loopback(), full.port, 0, interrupt.Fd());
  }
  EXPECT_EQ(result, WSAEINTR);
  for (TSocket s : clients) CloseSocketHandle(s);
  interrupt.Reset();
  EXPECT_FALSE(interrupt.IsSet());
  // After Reset the interrupt descriptor is no longer readable, so the same wait runs to its
  // time-out.
  EXPECT_EQ(WaitSocket(l.fd, false, 1000, interrupt.Fd()), TSocketWait::Timeout);
}

TEST(SocketLoopback, ConnectFailuresGiveTheirCodes) {
  uint16_t closedPort = 0;
  {
    Listener l;
    // The listener closes at the end of the block, leaving a port with nothing listening, so a
    // connect there is refused.
    closedPort = l.port;
  }
  TSocket c = CreateTcpSocket();
  EXPECT_EQ(ConnectWithTimeout(c, Loopback(), closedPort, 2000, -1), WSAECONNREFUSED);
  CloseSocketHandle(c);

  // A listener whose accept queue is full drops further handshakes: the connect runs out of time.
  Listener full(0);
  std::vector<TSocket> clients;
  int result = 0;
  for (int i = 0; i < 8 && result == 0; ++i) {
    clients.push_back(CreateTcpSocket());
    // The full listener never answers the dropped handshake, so the connect that has to wait runs
    // out its time and returns WSAETIMEDOUT.
    result = ConnectWithTimeout(clients.back(), Loopback(), full.port, 200, -1);
  }
  EXPECT_EQ(result, WSAETIMEDOUT);
  for (TSocket s : clients) CloseSocketHandle(s);

  // A wait on a handle that is not a socket returns Error and sets WSAENOTSOCK as the last error.
  EXPECT_EQ(WaitSocket(12345, false, 0, -1), TSocketWait::Error);
  EXPECT_EQ(LastSocketError(), WSAENOTSOCK);
}

TEST(SocketLoopback, BindingABusyPortFailsWithAddressInUse) {
  Listener l;
  TSocket s = CreateTcpSocket();
  // SetReuseAddress on the listener does not let a second socket bind its listening port.
  EXPECT_FALSE(BindAnyAddress(s, l.port));
  EXPECT_EQ(LastSocketError(), WSAEADDRINUSE);
  CloseSocketHandle(s);
}

TEST(Tick, MonotonicAndSleepWaitsAtLeastItsTime) {
  const uint64_t start = GetTickCount64();
  // The tick counter must advance by at least the 20 passed to Sleep, so Sleep never returns
  // early.
  Sleep(20);
  EXPECT_GE(GetTickCount64() - start, 20u);
}

TEST(Tick, ClocksAgreeWithTheTickCountAndTheLocalTime) {
  using namespace std::chrono;
  for (int i = 0; i < 100; ++i) {
    const uint64_t before = GetTickCount64();
    // MonotonicNow, in milliseconds, must fall between two tick counts read around it, so both
    // read the same clock from the same origin.
    const auto now = duration_cast<milliseconds>(MonotonicNow().time_since_epoch()).count();
    const uint64_t after = GetTickCount64();
    EXPECT_LE(before, static_cast<uint64_t>(now));
    EXPECT_LE(static_cast<uint64_t>(now), after);
  }
  // The wall clock, turned into local time, is the local time Now reads (to within a second of
  // rounding and the moment between the two reads).
  const auto wall = duration_cast<seconds>(WallClockNow().time_since_epoch()).count();
  // UnixToLocalDateTime and Now return day-based date-times, so 2.0 / 86400 is two seconds
  // expressed in days.
  EXPECT_NEAR(UnixToLocalDateTime(wall), Now(), 2.0 / 86400);
}

}  // namespace
}  // namespace tovenmarsh::platform
