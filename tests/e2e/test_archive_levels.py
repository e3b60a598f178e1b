#!/usr/bin/env python3
"""Archived mail keeps its access level at every stage, and no message stops the word index.

Security on, a boss (level 10) and a clerk (level 1). Mail for the boss alone is archived while
the word index cannot be written (another process holds a lock on words.dat), so the indexing
daemon's pass fails on it: from the moment it is archived, through the failed pass, to its
indexing once the lock is gone, the clerk neither reads it with "/viewdocument?key=N" nor finds
it with "/searchfor", while the boss does both as soon as the index allows. Then a binary file
sent as a message (its first bytes NUL) and an ordinary message follow: the ordinary one is
found within two passes, the binary one does not stop any pass, and at the end every document is
indexed and stamped with its recipients' level.

The tables are filled by the administration tool (<build>/tools/tovenmarsh_admin, or --admin).
"""
import base64
import fcntl
import os
import re
import time
import urllib.parse

import support
from support import clients, web
from support.admin import Admin
from support.testing import TestCase, main

TIMEOUT = 15
SENDER = "sender@example.com"
BOSS = ("user7", "boss-pw")
CLERK = ("user8", "clerk-pw")
# The daemon runs a pass a minute, and a pass leaves the newest pending document for the next.
PASS_SECONDS = 60
TWO_PASSES = 2 * PASS_SECONDS + 45
HIT = re.compile(r"viewdocument\?key=(\d+)")
FOUND = re.compile(r"and found (\d+) entries\.")

SECRET = (b"From: Sender <sender@example.com>\r\nTo: <boss@acme.test>\r\nSubject: board only\r\n\r\n"
          b"marshlight accounts for the board\r\n")
# A file sent as it is: no header of its own but the few a mailer adds, then raw bytes.
BINARY = (b"From: Sender <sender@example.com>\r\nTo: <clerk@acme.test>\r\nSubject: scan\r\n\r\n"
          + b"\x00\x00\x00\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x01\x00\x08\x06"
          + bytes(range(1, 32)) + b"\x00\x00tEXt grebe\r\n")
ORDINARY = (b"From: Sender <sender@example.com>\r\nTo: <clerk@acme.test>\r\nSubject: rota\r\n\r\n"
            b"curlew rota for the clerks\r\n")


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


class ArchiveLevels(TestCase):
    def get(self, server, target, user):
        answer = web.request(server, "GET", target, headers={"Authorization": basic(*user)}, timeout=TIMEOUT)
        self.assertEqual(answer.status, 200, answer.text[:2000])
        return answer.text

    def search(self, server, user, text):
        page = self.get(server, "/searchfor?" + urllib.parse.urlencode({"text": text}), user)
        self.assertIsNotNone(FOUND.search(page), page[:3000])
        return [int(n) for n in HIT.findall(page)]

    def shown(self, server, user, number, word):
        return word in self.get(server, "/viewdocument?key=%d" % number, user)

    def send(self, server, data, recipient):
        sent = clients.smtp_send(server.address, server.ports["smtp"], SENDER, recipient, data)
        self.assertTrue(sent.accepted, sent.replies)
        # The queue file goes once its document row is in.
        server.wait_files("queue", lambda files: not files, timeout=60)

    def wait_found(self, server, user, text, number, deadline):
        end = time.monotonic() + deadline
        while True:
            hits = self.search(server, user, text)
            if number in hits:
                return hits
            if time.monotonic() > end:
                self.fail("%r not found within %d s (hits %s)\n%s" % (text, deadline, hits, server.log_text()[-3000:]))
            time.sleep(2)

    def test_levels_hold_at_every_stage_and_no_message_stops_the_index(self):
        server = support.Server(self.need_binary(), config={"SecurityOn": "Yes", "UserLevel": "1", "AdminLevel": "10"})
        admin = Admin(self.need_binary(), server)
        company = admin("add-company", "Acme").strip()
        admin("add-domain", company, "acme.test")
        admin("add-account", "7", "Boss", "boss-pw", "10")
        admin("add-alias", "boss", company, "7")
        admin("add-account", "8", "Clerk", "clerk-pw", "1")
        admin("add-alias", "clerk", company, "8")
        self.use(server)
        words_dat = os.path.join(server.db_folder, "words.dat")
        self.assertTrue(os.path.isfile(words_dat), "no words.dat after start")

        # Another process holds words.dat: no pass can write the index.
        with open(words_dat, "r+b") as held:
            fcntl.lockf(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            self.send(server, SECRET, "boss@acme.test")
            secret = next((n for n in range(1, 6) if self.shown(server, BOSS, n, "marshlight")), None)
            self.assertIsNotNone(secret, "the boss cannot read his archived mail")
            # Archived, not indexed: the clerk cannot read it by its number.
            self.assertFalse(self.shown(server, CLERK, secret, "marshlight"))
            # A pass fails on it; it stays the boss's.
            server.wait_log(r"Document number %d failed to textindex" % secret, timeout=PASS_SECONDS + 45)
            self.assertFalse(self.shown(server, CLERK, secret, "marshlight"))
            self.assertTrue(self.shown(server, BOSS, secret, "marshlight"))
            fcntl.lockf(held, fcntl.LOCK_UN)

        # A binary file as a message, then ordinary mail: the ordinary mail is found within two
        # passes of its arrival.
        self.send(server, BINARY, "clerk@acme.test")
        self.send(server, ORDINARY, "clerk@acme.test")
        ordinary = next((n for n in range(secret + 1, secret + 6) if self.shown(server, CLERK, n, "curlew")), None)
        self.assertIsNotNone(ordinary)
        self.wait_found(server, CLERK, "curlew", ordinary, TWO_PASSES)

        # Indexed (the failed document was tried again): found by the boss, never by the clerk.
        self.wait_found(server, BOSS, "marshlight", secret, TWO_PASSES)
        self.assertEqual(self.search(server, CLERK, "marshlight"), [])
        self.assertEqual(self.search(server, CLERK, "boss@acme.test"), [])
        self.assertFalse(self.shown(server, CLERK, secret, "marshlight"))
        self.assertIn(ordinary, self.search(server, BOSS, "curlew"))
        self.assertNotIn("Text indexing stopped", server.log_text())

        server.stop()
        rows = {int(row["no"]): row for row in admin.rows("document.dat")}
        self.assertEqual(len(rows), 3, rows)
        for number, row in rows.items():
            self.assertEqual(row["indexed"], "true", row)
        self.assertEqual(rows[secret]["level"], "10")
        self.assertEqual(rows[ordinary]["level"], "1")
        log = server.log_text()
        self.assertNotIn("Text indexing stopped", log)
        self.assertNotIn("Text index not written", log)


if __name__ == "__main__":
    main()
