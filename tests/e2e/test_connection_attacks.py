#!/usr/bin/env python3
"""No client locks others out: attacks on the connection slots of the web, SMTP and POP3
servers and what must come of them, one row each (ATTACKS below), each on a fresh server:

- slow clients (connecting, then sending a byte a second of a line that never ends, and
  connecting again whenever the server closes on them) hold every slot from a few loopback
  addresses; a normal client on another address is served within BOUND seconds, again and
  again, on HTTP, POP3 and SMTP;
- the same with the normal client in a network namespace of the test's own (not on loopback);
- one SMTP session naming 25 unknown recipients is closed with 421 after the twentieth refusal;
- a second copy started in the same program folder (to serve, or to rebuild the word index)
  ends at once with a non-zero exit code and says that the first one runs there.

Clients use loopback addresses 127.0.0.x only, and the namespace's veth pair.
"""
import os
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
