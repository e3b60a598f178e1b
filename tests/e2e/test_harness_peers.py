#!/usr/bin/env python3
"""The end-to-end harness itself, with the peers alone: Postfix's smtp-sink takes mail from swaks
and smtplib and rejects on demand; a private Dovecot serves POP3 to poplib and curl; the server
fixture runs our binary in a fresh program folder and stops it cleanly.
"""
import os
import socket
import time

import support
from support import clients
from support.testing import TestCase, main

# Body lines that dot-stuffing must carry through unchanged.
MESSAGE = (b"From: Sender <sender@example.com>\r\nTo: <rcpt@remote.test>\r\nSubject: harness\r\n\r\n"
           b"first\r\n.\r\n..\r\n.x\r\nlast\r\n")


class SinkTests(TestCase):
    def test_swaks_and_smtplib_messages_are_recorded_byte_for_byte(self):
        sink = self.use(support.SmtpSink())
        sent = clients.swaks_send(sink.address, sink.port, "sender@example.com", "rcpt@remote.test", MESSAGE)
        self.assertEqual(sent.returncode, 0, sent.transcript)
        self.assertTrue(sent.accepted, sent.replies)
        plain = clients.smtp_send(sink.address, sink.port, "", ["a@remote.test", "b@remote.test"], MESSAGE)
        self.assertTrue(plain.accepted, plain.replies)
        # Two captures closed within one tick of the file clock can list in either order.
        first, second = sorted(sink.wait_messages(2), key=lambda m: m.mail_from != "<sender@example.com>")
        self.assertEqual(first.body_crlf, sent.received)
        self.assertEqual(first.mail_from, "<sender@example.com>")
        self.assertEqual(first.rcpt_to, ["<rcpt@remote.test>"])
        self.assertEqual(first.helo, "swaks.test")
        self.assertEqual(second.body_crlf, plain.received)
        self.assertEqual(second.body_crlf, MESSAGE)  # smtplib adds nothing to a CR LF message
        self.assertEqual(second.mail_from, "<>")
        self.assertEqual(second.rcpt_to, ["<a@remote.test>", "<b@remote.test>"])
        # smtplib speaks lower case; the sink's session log shows what came over the wire.
        self.assertEqual(sink.sessions()[1][:2], ["helo client.test", "mail FROM:<>"])
        self.assertEqual(len(sink.commands("RCPT")), 3)

    def test_smtp_source_load_is_all_recorded(self):
        sink = self.use(support.SmtpSink())
        code, seconds, output = clients.smtp_source(sink.address, sink.port, 20, sessions=10, size=2048)
        self.assertEqual(code, 0, output)
        got = sink.wait_messages(20)
        self.assertEqual(len(got), 20)
        self.assertTrue(all(len(m.body) >= 2048 for m in got))
        self.assertEqual(len(sink.commands("MAIL")), 20)

    def test_soft_and_hard_rejects(self):
        cases = [  # soft_reject, hard_reject, step answered, its code class, a DATA transaction seen
            (["RCPT"], [], "rcpt", 4, False),
            ([], ["RCPT"], "rcpt", 5, False),
            (["MAIL"], [], "mail", 4, False),
            (["."], [], "data", 4, True),
            ([], ["."], "data", 5, True),
        ]
        for soft, hard, step, digit, seen in cases:
            with self.subTest(soft=soft, hard=hard):
                with support.SmtpSink(soft_reject=soft, hard_reject=hard) as sink:
                    for send in (clients.smtp_send, clients.swaks_send):
                        result = send(sink.address, sink.port, "s@example.com", "r@remote.test", MESSAGE)
                        self.assertEqual(result.code(step) // 100, digit, (send.__name__, result.replies))
                        reply = support.smtp_sink.SOFT_REPLY if digit == 4 else support.smtp_sink.HARD_REPLY
                        self.assertEqual("%d %s" % (result.code(step), result.text(step)), reply)
                        self.assertFalse(result.accepted)
                    self.assertEqual(sink.messages(), [])
                    if seen:
                        self.assertTrue(support.wait_for(lambda: len(sink.dumps()) == 2, 10), sink.log_tail())
                    self.assertEqual(len(sink.commands("MAIL")), 2, sink.log_tail(60))

    def test_raw_dialogue_reads_multi_line_replies(self):
        sink = self.use(support.SmtpSink())
        with clients.Dialogue(sink.address, sink.port) as d:
            self.assertEqual(d.greeting, ["220 sink.test ESMTP"])
            ehlo = d.smtp("EHLO raw.test")
            self.assertGreater(len(ehlo), 1)
            self.assertTrue(all(line.startswith("250-") for line in ehlo[:-1]) and ehlo[-1].startswith("250 "))
            self.assertEqual(d.smtp("QUIT")[0][:3], "221")
            self.assertTrue(d.closed_by_peer())

    def test_a_second_sink_on_the_same_port_moves_to_another_loopback_address(self):
        one = self.use(support.SmtpSink())
        two = self.use(support.SmtpSink())
        self.assertNotEqual(one.address, two.address)
        for sink in (one, two):
            if sink.namespace is None:
                self.assertTrue(sink.address.startswith("127."), sink.address)
            else:  # the port is taken on every loopback address: each sink has a namespace
                self.assertEqual(sink.address, sink.namespace.client_address)
                self.assertTrue(sink.address.startswith(support.netns.SUBNET + "."), sink.address)
        for sink in (one, two):
            self.assertTrue(clients.smtp_send(sink.address, sink.port, "s@x.test", "r@y.test", MESSAGE).accepted)
            self.assertEqual(len(sink.wait_messages(1)), 1)

    def test_stopping_ends_the_process_and_its_group(self):
        sink = support.SmtpSink()
        try:
            sink.start()
        except support.PeerUnavailable as e:
            self.skipTest(str(e))
        process, namespace = sink.process, sink.namespace
        sink.close()
        self.assertIsNotNone(process.poll())
        with self.assertRaises(ProcessLookupError):
            os.killpg(process.pid, 0)  # nothing of its session is left
        self.assertFalse(os.path.exists(sink.workdir))
        if namespace is not None:  # the namespace it ran in goes with it
            self.assertIsNone(sink.namespace)
            self.assertFalse(os.path.exists("/run/netns/" + namespace.name))


class DovecotTests(TestCase):
    def setUp(self):
        self.pop = self.use(support.Dovecot(users={"ext1": "secret1", "ext2": "Secret2"}))
        self.first = MESSAGE
        self.second = b"Subject: second\r\n\r\nbody\r\n"
        self.pop.deliver("ext1", self.first)
        self.pop.deliver("ext1", self.second)

    def test_poplib_leaves_messages_then_deletes_them(self):
        host, port = self.pop.address, self.pop.port
        kept = clients.pop3_fetch(host, port, "ext1", "secret1")
        self.assertEqual([m for _, _, m in kept], [self.first, self.second])
        self.assertEqual(len(self.pop.messages("ext1")), 2)
        again = clients.pop3_fetch(host, port, "ext1", "secret1", delete=True)
        # Unique ids stay the same between sessions while the messages stay.
        self.assertEqual([(n, u) for n, u, _ in again], [(n, u) for n, u, _ in kept])
        self.assertEqual(len({u for _, u, _ in kept}), 2)
        self.assertEqual(self.pop.messages("ext1"), [])
        self.assertEqual(clients.pop3_fetch(host, port, "ext1", "secret1"), [])

    def test_curl_lists_retrieves_and_deletes(self):
        host, port = self.pop.address, self.pop.port
        code, listing = clients.curl_pop3(host, port, "ext1", "secret1")
        self.assertEqual(code, 0)
        self.assertEqual(listing, b"1 %d\r\n2 %d\r\n" % (len(self.first), len(self.second)))
        self.assertEqual(clients.curl_pop3(host, port, "ext1", "secret1", "1"), (0, self.first))
        code, uidls = clients.curl_pop3(host, port, "ext1", "secret1", request="UIDL")
        self.assertEqual(code, 0)
        self.assertEqual([line.split(b" ")[0] for line in uidls.split(b"\r\n") if line], [b"1", b"2"])
        self.assertEqual(clients.curl_pop3(host, port, "ext1", "secret1", "1", request="DELE")[0], 0)
        self.assertEqual(self.pop.messages("ext1"), [self.second.replace(b"\r\n", b"\n")])
        self.assertEqual(clients.curl_pop3(host, port, "ext1", "secret1", "1"), (0, self.second))

    def test_raw_dialogue_with_pop3(self):
        with clients.Dialogue(self.pop.address, self.pop.port, smtp=False) as d:
            self.assertTrue(d.greeting[0].startswith("+OK"))
            self.assertTrue(d.pop("USER ext1")[0].startswith("+OK"))
            self.assertTrue(d.pop("PASS secret1")[0].startswith("+OK"))
            retr = d.pop("RETR 1", multiline=True)
            self.assertEqual("\r\n".join(retr[1:]) + "\r\n", self.first.decode())
            self.assertTrue(d.pop("QUIT")[0].startswith("+OK"))

    def test_wrong_password_and_users_added_while_running(self):
        host, port = self.pop.address, self.pop.port
        self.assertNotEqual(clients.curl_pop3(host, port, "ext1", "wrong")[0], 0)
        self.assertNotEqual(clients.curl_pop3(host, port, "ext2", "secret2")[0], 0)  # passwords are exact
        self.assertEqual(clients.pop3_fetch(host, port, "ext2", "Secret2"), [])  # no maildir yet: empty
        self.pop.add_user("ext3", "pw3")
        self.pop.deliver("ext3", self.second)

        def fetched():
            try:
                return [m for _, _, m in clients.pop3_fetch(host, port, "ext3", "pw3")]
            except Exception as e:  # Dovecot re-reads its users file on its own time
                return repr(e)
        self.assertTrue(support.wait_for(lambda: fetched() == [self.second], 10), fetched())


class PostfixTests(TestCase):
    """The private Postfix instance the benchmark compares with: SMTP in, maildir out."""

    def test_postfix_delivers_to_its_maildir(self):
        pf = self.use(support.PostfixServer(mailboxes=["user@local.test"]))
        sent = clients.smtp_send(pf.address, pf.port, "a@x.test", "user@local.test", MESSAGE)
        self.assertTrue(sent.accepted, sent.replies)
        self.assertEqual(clients.smtp_source(pf.address, pf.port, 20, sessions=10, size=2048,
                                             recipient="user@local.test")[0], 0)
        files = pf.wait_delivered(21)
        self.assertEqual(len(files), 21)
        bodies = []
        for path in files:
            with open(path, "rb") as f:
                bodies.append(f.read())
        # Postfix stores LF lines and adds its own headers above the message.
        self.assertEqual(sum(b.endswith(MESSAGE.split(b"\r\n\r\n", 1)[1].replace(b"\r\n", b"\n"))
                             for b in bodies), 1)
        current, peak = pf.memory_kb()
        self.assertGreater(peak, 0)
        self.assertGreaterEqual(peak, current)
        # Relaying for others is refused: only its own mailboxes take mail.
        self.assertEqual(clients.smtp_send(pf.address, pf.port, "a@x.test", "b@elsewhere.test", MESSAGE)
                         .code("rcpt") // 100, 5)


class ServerTests(TestCase):
    def test_server_starts_in_a_fresh_folder_and_stops_cleanly(self):
        config = {"RelayServer": "127.0.0.2", "RelayRetries": "2", "RelayMin": "1"}
        server = support.Server(self.need_binary(), config=config, wait_ports=())
        with server:
            for name in ("db", "queue", "mail", "document", "webroot"):
                self.assertTrue(os.path.isdir(server.path(name)), name)
            with open(server.path("tovenmarsh.cfg"), "rb") as f:
                self.assertEqual(f.read(), b"RelayServer=127.0.0.2\r\nRelayRetries=2\r\nRelayMin=1\r\n")
            self.assertEqual(server.ports, {"smtp": 25 + server.offset, "pop3": 110 + server.offset,
                                            "http": 80 + server.offset})
            self.assertIn("tovenmarsh startet", server.texts())
            self.assertEqual(server.files("queue"), [])
            self.assertGreater(server.memory_kb()[1], 0)
            self.assertGreaterEqual(server.cpu_seconds(), 0)
            # Every port the fixture reports that accepts connections belongs to our process.
            open_now = server.open_ports()
            for name in open_now:
                self.assertIn(server.ports[name], listening_ports(server.process.pid), name)
            missing = sorted(set(support.server.BASE_PORTS) - set(open_now))
            if missing:
                print("note: this build does not listen yet on: %s" % ", ".join(missing))
            process = server.process
            self.assertEqual(server.stop(), 0)
            self.assertEqual(process.returncode, 0)
            core_texts = [t for t in server.texts() if not support.server.SUBSYSTEM_LINE.match(t)]
            self.assertEqual(core_texts[-3:], support.server.STOP_LINES)
        self.assertFalse(os.path.exists(server.workdir))

    def test_waiting_for_a_port_that_never_opens_fails_within_its_bound(self):
        probe = support.Server(self.need_binary(), wait_ports=())
        with probe:
            closed = sorted(set(support.server.BASE_PORTS) - set(probe.open_ports()))
        if not closed:
            return  # every service listens: nothing to wait for in vain
        server = support.Server(self.need_binary(), wait_ports=(closed[0],), start_timeout=3)
        began = time.monotonic()
        with self.assertRaises(support.HarnessError) as caught:
            with server:
                pass
        self.assertLess(time.monotonic() - began, 30)
        self.assertIn("did not open", str(caught.exception))
        self.assertIsNone(server.process)  # killed, not left running
        self.assertFalse(os.path.exists(server.workdir))

    def test_a_server_that_cannot_start_is_reported_with_its_log(self):
        server = support.Server(self.need_binary(), wait_ports=(), start_timeout=10)
        # A file where a folder belongs makes the start fail at once.
        with open(server.path("queue"), "w") as f:
            f.write("in the way")
        with self.assertRaises(support.HarnessError) as caught:
            with server:
                pass
        self.assertIn("Could not create folder", str(caught.exception))
        self.assertIsNone(server.process)


def listening_ports(pid):
    """TCP ports on which process pid holds a listening socket (from /proc)."""
    inodes = set()
    fd_folder = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_folder):
        try:
            target = os.readlink(os.path.join(fd_folder, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        if not os.path.exists(table):
            continue
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


if __name__ == "__main__":
    socket.setdefaulttimeout(30)
    main()
