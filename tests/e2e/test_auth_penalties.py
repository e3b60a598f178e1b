#!/usr/bin/env python3
"""Password guessing is slow whatever the guesses, each login is a session of its own, and
static files are sent from the file, as real clients (poplib's protocol over a socket bound to a
chosen loopback address, http.client) see it:

- POP3: after a failed login from an address, the right password from it is not answered
  within half a second (a guesser that gives up on a slow answer learns nothing) and is
  answered after the penalty; a wrong one waits as long;
- POP3: guesses on one account from several loopback addresses slow its owner's login from
  yet another address, and the account's penalty episode is logged once;
- web: the same for Basic logins, from one address and on one account from several;
- two logins with the same credentials get two session ids, and logging out ends only one;
- a 1 MB static file arrives byte for byte, Last-Modified is the file's modification time, and
  If-Modified-Since with that date is answered 304 without a body.
"""
import base64
import email.utils
import http.client
import os
import random
import socket
import time

import support
from support.admin import Admin
from support.testing import TestCase, main

PASSWORD = "Right0ne"
TIMEOUT = 60
# The first penalty is 2 s; a little less allows for the clock's grain.
PENALTY = 1.5
MODIFIED = 1000000000  # 2001-09-09 01:46:40 GMT


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


class Raw:
    """A connection from a chosen loopback address that tells when the answer's bytes came."""

    def __init__(self, server, port, source):
        self.sock = socket.create_connection((server.address, port), timeout=TIMEOUT, source_address=(source, 0))
        self.buffer = b""

    def wait(self, until, timeout=TIMEOUT):
        """Reads until until(bytes so far) holds (True), the peer closes or timeout passes."""
        end = time.monotonic() + timeout
        while not until(self.buffer):
            left = end - time.monotonic()
            if left <= 0:
                return False
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except (socket.timeout, TimeoutError):
                return False
            if not chunk:
                return until(self.buffer)
            self.buffer += chunk
        return True

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class Pop(Raw):
    """A POP3 client from a chosen loopback address: one line out, one reply line back."""

    def __init__(self, server, source):
        super().__init__(server, server.ports["pop3"], source)
        self.greeting = self.line()

    def line(self, timeout=TIMEOUT):
        """The next reply line, or None when none is complete within timeout."""
        if not self.wait(lambda data: b"\r\n" in data, timeout):
            return None
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode("latin-1")

    def ask(self, line, timeout=TIMEOUT):
        """(reply, seconds) of a command; reply None when nothing came within timeout."""
        started = time.monotonic()
        self.sock.sendall(line.encode() + b"\r\n")
        reply = self.line(timeout)
        return reply, time.monotonic() - started

    def login(self, user, password, timeout=TIMEOUT):
        self.ask("USER " + user)
        return self.ask("PASS " + password, timeout)


def web_get(server, target, source="127.0.0.1", headers=None, timeout=TIMEOUT):
    """(status, headers, body, seconds) of a GET; status None when nothing came within timeout."""
    connection = http.client.HTTPConnection(server.address, server.ports["http"], timeout=timeout,
                                            source_address=(source, 0))
    started = time.monotonic()
    try:
        connection.request("GET", target, headers=headers or {})
        answer = connection.getresponse()
        body = answer.read()
        return answer.status, answer.getheaders(), body, time.monotonic() - started
    except (socket.timeout, TimeoutError):
        return None, [], b"", time.monotonic() - started
    finally:
        connection.close()


def header(headers, name):
    return [v for k, v in headers if k.lower() == name.lower()]


def tmid(headers):
    for value in header(headers, "Set-Cookie"):
        if value.startswith("tmid="):
            return value.split(";", 1)[0][5:]
    return None


class AuthPenalties(TestCase):
    def installation(self, config):
        server = support.Server(self.need_binary(), config=config, wait_ports=("smtp", "pop3", "http"))
        admin = Admin(self.need_binary(), server)
        admin("add-account", "7", "Ann", PASSWORD, "1")
        admin("add-account", "8", "Bob", PASSWORD, "1")
        os.makedirs(server.path("webroot"), exist_ok=True)
        with open(server.path("webroot", "small.txt"), "wb") as f:
            f.write(b"small\r\n")
        return server

    def test_pop3_guesses_wait_alike_right_or_wrong(self):
        server = self.use(self.installation({"SecurityOn": "No"}))
        pop = Pop(server, "127.0.0.21")
        try:
            reply, _ = pop.login("user7", "guess")
            self.assertTrue(reply.startswith("-ERR"), reply)
            # A guesser that waits a little for each answer learns nothing from the right one:
            # it comes only after the penalty.
            started = time.monotonic()
            reply, _ = pop.ask("PASS " + PASSWORD, timeout=0.5)
            self.assertIsNone(reply, "the right password was answered at once after a failure")
            reply = pop.line()
            self.assertTrue(reply.startswith("+OK"), reply)
            self.assertGreaterEqual(time.monotonic() - started, PENALTY)
            pop.ask("QUIT")
        finally:
            pop.close()
        # The success cleared the address; after a new failure a wrong password waits the
        # penalty too (and the failure delay on top).
        pop = Pop(server, "127.0.0.21")
        try:
            reply, seconds = pop.login("user7", "guess2")
            self.assertTrue(reply.startswith("-ERR"), reply)
            reply, seconds = pop.ask("PASS guess3")
            self.assertTrue(reply.startswith("-ERR"), reply)
            self.assertGreaterEqual(seconds, 2 * PENALTY)
        finally:
            pop.close()

    def test_pop3_guesses_from_several_addresses_slow_the_account(self):
        server = self.use(self.installation({"SecurityOn": "No"}))
        for source in ("127.0.0.31", "127.0.0.32"):
            pop = Pop(server, source)
            try:
                self.assertTrue(pop.login("user8", "guess")[0].startswith("-ERR"))
            finally:
                pop.close()
        owner = Pop(server, "127.0.0.33")
        try:
            reply, seconds = owner.login("user8", PASSWORD)
            self.assertTrue(reply.startswith("+OK"), reply)
            # Two failures on the account: twice the first penalty.
            self.assertGreaterEqual(seconds, 2 * PENALTY)
        finally:
            owner.close()
        # Another account from a fresh address is not slowed.
        other = Pop(server, "127.0.0.34")
        try:
            reply, seconds = other.login("user7", PASSWORD)
            self.assertTrue(reply.startswith("+OK"), reply)
            self.assertLess(seconds, PENALTY)
        finally:
            other.close()
        episodes = [text for _, text in server.log_lines() if "POP3 logins to account 8 now wait a penalty" in text]
        self.assertEqual(len(episodes), 1, server.log_text()[-3000:])

    def test_web_guesses_wait_alike_and_slow_the_account(self):
        server = self.use(self.installation({"SecurityOn": "Yes", "UserLevel": "1", "AdminLevel": "10"}))
        status, _, _, _ = web_get(server, "/small.txt", "127.0.0.41", {"Authorization": basic("user7", "guess")})
        self.assertEqual(status, 401)
        raw = Raw(server, server.ports["http"], "127.0.0.41")
        try:
            started = time.monotonic()
            raw.sock.sendall(("GET /small.txt HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\nConnection: close\r\n\r\n"
                              % basic("user7", PASSWORD)).encode())
            self.assertFalse(raw.wait(lambda data: data, 0.5), "the right password was answered at once after a failure")
            raw.wait(lambda data: False)
            self.assertTrue(raw.buffer.startswith(b"HTTP/1.1 200 OK\r\n"), raw.buffer[:300])
            self.assertTrue(raw.buffer.endswith(b"\r\n\r\nsmall\r\n"), raw.buffer[-300:])
            self.assertGreaterEqual(time.monotonic() - started, PENALTY)
        finally:
            raw.close()

        for source in ("127.0.0.42", "127.0.0.43"):
            status, _, _, _ = web_get(server, "/small.txt", source, {"Authorization": basic("user8", "guess")})
            self.assertEqual(status, 401)
        status, _, _, seconds = web_get(server, "/small.txt", "127.0.0.44", {"Authorization": basic("user8", PASSWORD)})
        self.assertEqual(status, 200)
        self.assertGreaterEqual(seconds, 2 * PENALTY)
        episodes = [text for _, text in server.log_lines() if "HTTP logins to account 8 now wait a penalty" in text]
        self.assertEqual(len(episodes), 1, server.log_text()[-3000:])

    def test_each_login_is_its_own_session_and_logout_ends_only_it(self):
        server = self.use(self.installation({"SecurityOn": "Yes", "UserLevel": "1", "AdminLevel": "10"}))
        credentials = {"Authorization": basic("user7", PASSWORD)}
        ids = []
        for _ in range(2):
            status, headers, _, _ = web_get(server, "/small.txt", headers=credentials)
            self.assertEqual(status, 200)
            ids.append(tmid(headers))
        self.assertTrue(all(ids), ids)
        self.assertNotEqual(ids[0], ids[1])
        for cookie in ids:
            self.assertEqual(web_get(server, "/small.txt", headers={"Cookie": "tmid=" + cookie})[0], 200)
        web_get(server, "/logout", headers={"Cookie": "tmid=" + ids[0]})
        self.assertEqual(web_get(server, "/small.txt", headers={"Cookie": "tmid=" + ids[0]})[0], 401)
        self.assertEqual(web_get(server, "/small.txt", headers={"Cookie": "tmid=" + ids[1]})[0], 200)

    def test_large_static_file_is_sent_whole_with_its_modification_time(self):
        server = self.installation({"SecurityOn": "No"})
        data = random.Random(32).randbytes(1 << 20)
        path = server.path("webroot", "big.bin")
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (MODIFIED, MODIFIED))
        self.use(server)
        stamp = email.utils.formatdate(MODIFIED, usegmt=True)
        status, headers, body, _ = web_get(server, "/big.bin")
        self.assertEqual(status, 200)
        self.assertEqual(len(body), len(data))
        self.assertTrue(body == data, "the body differs from the file")
        self.assertEqual(header(headers, "Last-Modified"), [stamp])
        status, headers, body, _ = web_get(server, "/big.bin", headers={"If-Modified-Since": stamp})
        self.assertEqual((status, body), (304, b""))
        status, _, body, _ = web_get(server, "/big.bin",
                                     headers={"If-Modified-Since": email.utils.formatdate(MODIFIED - 1, usegmt=True)})
        self.assertEqual((status, len(body)), (200, len(data)))
        # Several connections at once, each on keep-alive, all get the whole file.
        connections = [http.client.HTTPConnection(server.address, server.ports["http"], timeout=TIMEOUT)
                       for _ in range(4)]
        try:
            for connection in connections:
                connection.request("GET", "/big.bin")
            for _ in range(2):
                for connection in connections:
                    answer = connection.getresponse()
                    self.assertTrue(answer.read() == data)
                    connection.request("GET", "/small.txt")
                    answer = connection.getresponse()
                    self.assertEqual(answer.read(), b"small\r\n")
                    connection.request("GET", "/big.bin")
            for connection in connections:
                self.assertTrue(connection.getresponse().read() == data)
        finally:
            for connection in connections:
                connection.close()


if __name__ == "__main__":
    main()
