#!/usr/bin/env python3
"""No client locks others out: attacks on the connection slots of the web, SMTP and POP3
servers and what must come of them, one row each (ATTACKS below), each on a fresh server:

- slow clients (connecting, then sending a byte a second of a line that never ends, and
  connecting again whenever the server closes on them) hold every slot from a few loopback
  addresses; a normal client on another address is served within BOUND seconds, again and
  again, on HTTP, POP3 and SMTP;
- the same with the normal client in a network namespace of the test's own (not on loopback);
- busy keep-alive clients from one address (40, then 100 at once, as a load generator opens
  them), each sending request after request for seconds: every request is answered in full
  within REQUEST_BOUND seconds, none closed unanswered (a connection that ends says so first
  with Connection: close, and its client connects again);
- idle SMTP and POP3 clients holding every slot: the one that waited longest, made to give
  its slot to a newcomer, reads "421 ..." / "-ERR [SYS/TEMP] ..." before the close;
- one SMTP session naming 25 unknown recipients is closed with 421 after the twentieth refusal;
- a second copy started in the same program folder (to serve, or to rebuild the word index)
  ends at once with a non-zero exit code and says that the first one runs there.

Clients use loopback addresses 127.0.0.x only, and the namespace's veth pair.
"""
import os
import random
import re
import socket
import subprocess
import threading
import time

import support
from support.admin import Admin
from support.netns import NetNamespace
from support.testing import TestCase, main

BOUND = 10.0  # seconds a normal client may wait to be served while the slow clients run
DOMAIN = "acme.test"

REQUEST_BOUND = 8.0  # seconds within which a busy client's request must be answered
BUSY_SECONDS = 8.0  # how long the busy clients keep sending


class KeepAliveClient(threading.Thread):
    """Sends GET `path` again and again over one keep-alive connection until `until`, reads
    each response whole (status line, headers, Content-Length bytes) and compares its body;
    connects again when a response says Connection: close. Records each request's time and
    every failure: a connection closed or reset before its request was answered in full, an
    answer later than REQUEST_BOUND, a wrong body."""

    def __init__(self, port, path, body, until, source="127.0.0.1"):
        super().__init__(daemon=True)
        self.port, self.path, self.body, self.until, self.source = port, path, body, until, source
        self.answered, self.connections, self.slowest, self.failures = 0, 0, 0.0, []

    def connect(self):
        s = socket.socket()
        s.bind((self.source, 0))
        s.settimeout(REQUEST_BOUND)
        s.connect(("127.0.0.1", self.port))
        self.connections += 1
        return s

    def response(self, s, end):
        """(status line, headers dict, body) of one response, or raises OSError."""
        data = b""
        while b"\r\n\r\n" not in data:
            s.settimeout(max(end - time.monotonic(), 0.01))
            part = s.recv(65536)
            if not part:
                raise OSError("closed after %d bytes of the head" % len(data))
            data += part
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
        length = int(headers.get("content-length", "-1"))
        while len(rest) < length:
            s.settimeout(max(end - time.monotonic(), 0.01))
            part = s.recv(65536)
            if not part:
                raise OSError("closed after %d of %d body bytes" % (len(rest), length))
            rest += part
        return lines[0], headers, rest

    def run(self):
        s = None
        request = ("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % self.path).encode()
        try:
            while time.monotonic() < self.until and len(self.failures) < 3:
                started = time.monotonic()
                try:
                    if s is None:
                        s = self.connect()
                    s.sendall(request)
                    status, headers, body = self.response(s, started + REQUEST_BOUND)
                except OSError as e:
                    self.failures.append("unanswered after %.2f s: %s" % (time.monotonic() - started, e or type(e)))
                    if s is not None:
                        s.close()
                    s = None
                    continue
                took = time.monotonic() - started
                self.slowest = max(self.slowest, took)
                if not status.startswith("HTTP/1.1 200") or body != self.body:
                    self.failures.append("wrong answer: %s, %d body bytes" % (status, len(body)))
                else:
                    self.answered += 1
                if headers.get("connection", "").lower() == "close":
                    s.close()
                    s = None
        finally:
            if s is not None:
                s.close()


# What a slow client sends first and then a byte at a time, per service.
OPENINGS = {
    "http": b"GET / HTTP/1.1\r\nX-Slow: ",
    "smtp": b"HELO ",
    "pop3": b"USER ",
}


class SlowClient(threading.Thread):
    """Connects from `source`, sends the service's opening and then one byte a second of a line
    that never ends; connects again when the server closes on it."""

    def __init__(self, port, source, service):
        super().__init__(daemon=True)
        self.port, self.source, self.opening = port, source, OPENINGS[service]
        self.stopping = threading.Event()
        self.connections = 0

    def run(self):
        while not self.stopping.is_set():
            s = socket.socket()
            try:
                s.bind((self.source, 0))
                s.settimeout(5)
                s.connect(("127.0.0.1", self.port))
                self.connections += 1
                s.sendall(self.opening)
                while not self.stopping.wait(1.0):
                    s.sendall(b"x")
            except OSError:
                self.stopping.wait(0.1)
            finally:
                s.close()

    def stop(self):
        self.stopping.set()


def served(service, host, port, source=None, timeout=BOUND):
    """Seconds until the server answers a normal client of the service (an HTTP status line, an
    SMTP 220 and 250, a POP3 +OK and +OK), or None when it did not within timeout."""
    started = time.monotonic()
    end = started + timeout
    try:
        s = socket.socket()
        if source:
            s.bind((source, 0))
        s.settimeout(timeout)
        s.connect((host, port))
    except OSError:
        return None
    with s:
        def line():
            data = b""
            while not data.endswith(b"\r\n"):
                left = end - time.monotonic()
                if left <= 0:
                    return None
                s.settimeout(left)
                try:
                    part = s.recv(1)
                except OSError:
                    return None
                if not part:
                    return None
                data += part
            return data

        if service == "http":
            s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            ok = (line() or b"").startswith(b"HTTP/1.1 200")
        elif service == "smtp":
            ok = (line() or b"").startswith(b"220")
            s.sendall(b"HELO normal.test\r\n")
            ok = ok and (line() or b"").startswith(b"250")
            s.sendall(b"QUIT\r\n")
        else:
            ok = (line() or b"").startswith(b"+OK")
            s.sendall(b"NOOP\r\n")  # refused before a login, but answered
            ok = ok and (line() or b"").startswith(b"-ERR")
            s.sendall(b"QUIT\r\n")
    return time.monotonic() - started if ok else None


# Runs inside the namespace: the seconds each service took to serve a normal client, as
# "service seconds" lines ("service none" when it was not served in time).
NAMESPACE_CLIENT = r'''
import socket, sys, time
BOUND = float(sys.argv[2])
def line(s, end):
    data = b""
    while not data.endswith(b"\r\n"):
        left = end - time.monotonic()
        if left <= 0:
            return b""
        s.settimeout(left)
        try:
            part = s.recv(1)
        except OSError:
            return b""
        if not part:
            return b""
        data += part
    return data
host = sys.argv[1]
for target in sys.argv[3:]:
    service, port = target.split(":")
    started = time.monotonic()
    end = started + BOUND
    ok = False
    try:
        with socket.create_connection((host, int(port)), timeout=BOUND) as s:
            if service == "http":
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                ok = line(s, end).startswith(b"HTTP/1.1 200")
            elif service == "smtp":
                ok = line(s, end).startswith(b"220")
                s.sendall(b"HELO outside.test\r\n")
                ok = ok and line(s, end).startswith(b"250")
            else:
                ok = line(s, end).startswith(b"+OK")
    except OSError:
        ok = False
    print(service, "%.2f" % (time.monotonic() - started) if ok else "none", flush=True)
'''


class ConnectionAttacks(TestCase):
    def fresh_server(self, config=None):
        server = support.Server(self.need_binary(), config=config, wait_ports=("smtp", "pop3", "http"))
        self.addCleanup(server.close)
        return server

    def slow_clients(self, server, service, sources):
        port = server.ports[service]
        slow = [SlowClient(port, source, service) for source in sources]
        for client in slow:
            client.start()
        self.addCleanup(lambda: [client.stop() for client in slow])
        # Every one of them has connected, and the first have held their slots a while.
        self.assertTrue(support.wait_for(lambda: all(c.connections for c in slow), 20))
        time.sleep(3)
        return slow

    def assert_served(self, service, port, source, times=5):
        took = []
        for i in range(times):
            took.append(served(service, "127.0.0.1", port, source))
            self.assertIsNotNone(took[-1], "normal %s client %d from %s not served within %.0f s (before: %s)"
                                 % (service, i, source, BOUND, took[:-1]))
        print("%s: served in %s s" % (service, ", ".join("%.2f" % t for t in took)), flush=True)

    # --- the attacks ------------------------------------------------------------------------
    def slow_from_few_addresses(self):
        server = self.fresh_server()
        server.start()
        cases = [
            ("http", ["127.0.0.2", "127.0.0.3"] * 10),
            ("http", ["127.0.0.%d" % (10 + i % 10) for i in range(50)]),
            ("pop3", ["127.0.0.2"] * 10),
            ("pop3", ["127.0.0.2", "127.0.0.3"] * 10),
            ("smtp", ["127.0.0.%d" % (10 + i) for i in range(30)]),
            ("smtp", ["127.0.0.2", "127.0.0.3"] * 10),
        ]
        for service, sources in cases:
            with self.subTest(service=service, slow=len(sources), addresses=len(set(sources))):
                slow = self.slow_clients(server, service, sources)
                self.assert_served(service, server.ports[service], "127.0.0.99")
                for client in slow:
                    client.stop()
                for client in slow:
                    client.join(10)

    def slow_while_client_outside(self):
        ns = self.use(NetNamespace())
        server = self.fresh_server()
        server.start()
        for service in ("http", "smtp", "pop3"):
            self.slow_clients(server, service, ["127.0.0.2", "127.0.0.3", "127.0.0.4"] * 6)
        targets = ["%s:%d" % (service, server.ports[service]) for service in ("http", "smtp", "pop3")]
        for _ in range(3):
            done = ns.python(NAMESPACE_CLIENT, ns.host_address, BOUND, *targets, timeout=4 * BOUND + 30)
            self.assertEqual(done.returncode, 0, done.stderr.decode("latin-1")[-2000:])
            results = dict(line.split() for line in done.stdout.decode("latin-1").splitlines())
            print("from %s: %s" % (ns.client_address, results), flush=True)
            self.assertEqual(sorted(results), ["http", "pop3", "smtp"])
            self.assertNotIn("none", results.values(), results)

    def busy_keepalive_from_one_address(self):
        server = self.fresh_server(config={"SecurityOn": "No"})
        body = random.Random(32).randbytes(2000)
        os.makedirs(server.path("webroot"), exist_ok=True)
        with open(server.path("webroot", "busy.bin"), "wb") as f:
            f.write(body)
        server.start()
        for count in (40, 100):
            with self.subTest(clients=count):
                until = time.monotonic() + BUSY_SECONDS
                clients = [KeepAliveClient(server.ports["http"], "/busy.bin", body, until) for _ in range(count)]
                for client in clients:
                    client.start()
                for client in clients:
                    client.join(BUSY_SECONDS + 4 * REQUEST_BOUND)
                failures = [f for client in clients for f in client.failures]
                print("%d busy clients: %d requests answered on %d connections, slowest %.2f s, %d failures"
                      % (count, sum(c.answered for c in clients), sum(c.connections for c in clients),
                         max(c.slowest for c in clients), len(failures)), flush=True)
                self.assertEqual(failures, [])
                self.assertEqual([c for c in clients if c.is_alive()], [])
                self.assertEqual([i for i, c in enumerate(clients) if c.answered < 2], [],
                                 "clients answered fewer than twice while the others were busy")

    def idle_mail_clients_told(self):
        server = self.fresh_server()
        server.start()
        for service, greeting, farewell in (("smtp", b"220", b"421 "), ("pop3", b"+OK", b"-ERR [SYS/TEMP] ")):
            with self.subTest(service=service):
                idle = []
                for i in range(10):
                    s = socket.socket()
                    self.addCleanup(s.close)
                    s.bind(("127.0.0.%d" % (2 + i % 2), 0))
                    s.settimeout(10)
                    s.connect(("127.0.0.1", server.ports[service]))
                    self.assertTrue(s.recv(1000).startswith(greeting))
                    idle.append(s)
                time.sleep(2.5)  # past the grace: the longest waiting may be made to give way
                self.assertIsNotNone(served(service, "127.0.0.1", server.ports[service], "127.0.0.4"))
                told = []
                for s in idle:
                    s.settimeout(0.5)
                    data = b""
                    try:
                        while True:
                            part = s.recv(1000)
                            if not part:
                                break
                            data += part
                    except OSError:
                        continue  # still served: nothing came
                    told.append(data)
                    s.close()
                self.assertTrue(told, "no idle client gave way")
                for data in told:
                    self.assertTrue(data.startswith(farewell) and data.endswith(b"\r\n"), data)

    def recipient_harvest(self):
        # 127.0.0.1 alone may relay: the harvester on 127.0.0.5 is an outside client.
        server = self.fresh_server(config={"RelayNetworks": "127.0.0.1/32"})
        admin = Admin(self.need_binary(), server)
        company = admin("add-company", "Acme").strip()
        admin("add-domain", company, DOMAIN)
        server.start()
        s = socket.socket()
        s.bind(("127.0.0.5", 0))
        s.settimeout(30)
        s.connect(("127.0.0.1", server.ports["smtp"]))
        self.addCleanup(s.close)
        commands = [b"HELO harvester.test", b"MAIL FROM:<h@outside.test>"]
        commands += [b"RCPT TO:<guess%d@%s>" % (i, DOMAIN.encode()) for i in range(25)]
        s.sendall(b"".join(c + b"\r\n" for c in commands))
        data = b""
        while True:
            try:
                part = s.recv(65536)
            except OSError:
                break
            if not part:
                break
            data += part
        replies = data.decode("latin-1").splitlines()
        codes = [r[:3] for r in replies]
        self.assertEqual(codes[:3], ["220", "250", "250"], replies)
        self.assertEqual(codes[3:], ["550"] * 20 + ["421"], replies)
        self.assertIn("20 commands refused", replies[-1])

    def second_start(self):
        server = self.fresh_server()
        server.start()
        for arguments in ([], ["rebuild"]):
            with self.subTest(arguments=arguments):
                env = dict(os.environ, TOVENMARSH_PORT_OFFSET=str(server.offset + 1))
                started = time.monotonic()
                done = subprocess.run([server.binary, *arguments], cwd="/", env=env, stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=60)
                took = time.monotonic() - started
                stderr = done.stderr.decode("latin-1")
                self.assertNotEqual(done.returncode, 0, stderr)
                self.assertLess(took, 5.0)
                self.assertTrue(re.search(r"tovenmarsh is already running in .* \(process %d\)"
                                          % server.process.pid, stderr), stderr)
        self.assertEqual(server.open_ports(), ["http", "pop3", "smtp"])
        self.assertNotIn("Cannot open file", server.log_text())

    # --- the table --------------------------------------------------------------------------
    ATTACKS = [
        ("slow clients from a few loopback addresses", "a normal client on another is served in time",
         slow_from_few_addresses),
        ("slow clients on loopback, a normal client in a network namespace", "served on all three in time",
         slow_while_client_outside),
        ("busy keep-alive clients from one address", "every request answered in full, in time",
         busy_keepalive_from_one_address),
        ("idle mail clients made to give way", "told 421 / -ERR before the close", idle_mail_clients_told),
        ("25 unknown recipients in one SMTP session", "closed with 421 after 20 refusals", recipient_harvest),
        ("a second start in the same folder", "ends at once, non-zero, naming the first", second_start),
    ]

    def test_attacks(self):
        for name, expected, attack in self.ATTACKS:
            if os.environ.get("TOVENMARSH_ATTACK") not in (None, name):
                continue
            with self.subTest(attack=name, expected=expected):
                attack(self)


if __name__ == "__main__":
    main()
