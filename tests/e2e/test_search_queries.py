#!/usr/bin/env python3
"""What a user types into the search form finds what a mail says: a word with dots in it
("www.example.com", "works..."), a quoted version number and a quoted phrase holding words of one
or two letters, the sender's address whether its header wrote "Name <addr>" or "addr (comment)"
(shown as the address itself, as Python's email.utils reads it), a word of a display name in
either form (a comment, a quoted or a plain name), and a date range of one day that
takes in the whole day. An empty search, a search with dates alone and a date that cannot be read
answer with the search form and a line saying what to type, never an error page.

The tables are filled by the administration tool (<build>/tools/tovenmarsh_admin, or --admin).
"""
import re
import time
import urllib.parse
from email.utils import getaddresses

import support
from support import clients, web
from support.admin import Admin
from support.testing import TestCase, main

TIMEOUT = 15
# The daemon runs a pass a minute; a pass leaves the newest document for the next one.
INDEX_DEADLINE = 240
HIT = re.compile(r"viewdocument\?key=(\d+)")
FOUND = re.compile(r"and found (\d+) entries\.")
ROW = re.compile(r"<tr[^>]*>(.*?)</tr>", re.S)
CELL = re.compile(r"<td[^>]*>(.*?)</td>", re.S)

COMMENT_FROM = "izzy@scr.atm.com (Dr. Mark K. Joseph)"
NAMED_FROM = "Mark Joseph <mark.joseph@scr.atm.com>"
DOTTED = ("From: %s\r\nTo: <ann@acme.test>\r\nSubject: upgrade notes\r\n\r\n"
          "See www.example.com before the upgrade; it works... mostly.\r\n"
          "Thunderbird 24.1.0 says the message is being sent twice.\r\n" % COMMENT_FROM).encode()
QUOTED_TO = '"Ann Quayle" <ann@acme.test>'
NAMED = ("From: %s\r\nTo: %s\r\nSubject: plover survey\r\n\r\n"
         "plover counts for the survey\r\n" % (NAMED_FROM, QUOTED_TO)).encode()
# Sent last: a pass leaves the newest document for the next, so this one waits, not the others.
LAST = b"From: <last@acme.test>\r\nTo: <ann@acme.test>\r\nSubject: last\r\n\r\nturnstone\r\n"


def address_of(header):
    return [addr for _, addr in getaddresses([header]) if addr]


class SearchQueries(TestCase):
    def get(self, server, target):
        answer = web.request(server, "GET", target, timeout=TIMEOUT)
        self.assertEqual(answer.status, 200, answer.text[:2000])
        return answer.text

    def searchfor(self, server, **query):
        return self.get(server, "/searchfor?" + urllib.parse.urlencode(query))

    def hits(self, server, text, **extra):
        page = self.searchfor(server, text=text, **extra)
        found = FOUND.search(page)
        self.assertIsNotNone(found, page[:3000])
        return sorted(int(n) for n in HIT.findall(page)), page

    def wait_found(self, server, text):
        end = time.monotonic() + INDEX_DEADLINE
        while True:
            found, _ = self.hits(server, text)
            if found:
                return found
            if time.monotonic() > end:
                self.fail("%r not found within %d s\n%s" % (text, INDEX_DEADLINE, server.log_text()[-3000:]))
            time.sleep(2)

    def test_typed_queries_find_what_the_mail_says(self):
        server = support.Server(self.need_binary(), config={"SecurityOn": "No"})
        admin = Admin(self.need_binary(), server)
        company = admin("add-company", "Acme").strip()
        admin("add-domain", company, "acme.test")
        admin("add-account", "7", "Ann", "ann-secret", "5")
        admin("add-alias", "ann", company, "7")
        self.use(server)
        for data in (DOTTED, NAMED, LAST):
            sent = clients.smtp_send(server.address, server.ports["smtp"], "sender@example.com", "ann@acme.test", data)
            self.assertTrue(sent.accepted, sent.replies)
        plover = self.wait_found(server, "plover")
        dotted = self.wait_found(server, "upgrade")
        self.assertEqual(len(plover), 1)
        self.assertEqual(len(dotted), 1)

        # Words as the mail writes them, dots and short words included.
        for text in ("www.example.com", "works...", '"Thunderbird 24.1.0"', "Thunderbird 24.1.0",
                     '"message is being"', '"the message is being sent"', "example"):
            with self.subTest(text=text):
                self.assertEqual(self.hits(server, text)[0], dotted)
        self.assertEqual(self.hits(server, '"message is sent"')[0], [])

        # The sender in both forms: found by its address, shown as the address itself.
        for header, number in ((COMMENT_FROM, dotted), (NAMED_FROM, plover)):
            expected = address_of(header)
            with self.subTest(sender=header):
                found, page = self.hits(server, expected[0])
                self.assertEqual(found, number)
                cells = [CELL.findall(row) for row in ROW.findall(page)]
                shown = [c for c in cells if len(c) == 5 and HIT.search(c[0])]
                self.assertEqual(len(shown), 1, page[:3000])
                self.assertEqual(re.sub(r"<[^>]+>", "", shown[0][3]).strip(), ",".join(expected))
                self.assertNotIn("Joseph", shown[0][3])
        self.assertLessEqual(set(dotted + plover), set(self.hits(server, "ann@acme.test")[0]))

        # A word of a display name finds the mail (the comment's, the plain and the quoted name's);
        # the page still shows the address alone. "Joseph" is in neither address's words
        # ("mark.joseph@..." is one word).
        self.assertEqual(self.hits(server, "Joseph")[0], sorted(dotted + plover))
        found, page = self.hits(server, "Quayle")
        self.assertEqual(found, plover)
        cells = [CELL.findall(row) for row in ROW.findall(page)]
        shown = [c for c in cells if len(c) == 5 and HIT.search(c[0])]
        self.assertEqual(len(shown), 1, page[:3000])
        self.assertEqual(re.sub(r"<[^>]+>", "", shown[0][2]).strip(), ",".join(address_of(QUOTED_TO)))

        # One day, from its midnight to its end: today's mail is within today.
        today = time.strftime("%Y-%m-%d")
        yesterday = time.strftime("%Y-%m-%d", time.localtime(time.time() - 86400 * 2))
        self.assertEqual(self.hits(server, "plover", fromdate=today, todate=today)[0], plover)
        self.assertEqual(self.hits(server, "plover", todate=today)[0], plover)
        self.assertEqual(self.hits(server, "plover", fromdate=yesterday, todate=yesterday)[0], [])

        # Nothing to search for, or a date that is not one: the form again, saying what to type.
        for query, says in (({"text": ""}, "Type one or more words"),
                            ({"text": "   ", "fromdate": today, "todate": today}, "Type one or more words"),
                            ({"fromdate": today}, "Type one or more words"),
                            ({"text": "plover", "fromdate": "yesterday"}, "cannot be read"),
                            ({"text": "plover", "todate": "2026-13-45"}, "cannot be read"),
                            ({"text": '"plover'}, "cannot be read")):
            with self.subTest(query=query):
                page = self.searchfor(server, **query)
                self.assertIn(says, page)
                self.assertIn('name="text"', page)
                self.assertIn('action="/searchfor"', page)
                self.assertNotIn("Missing string", page)
                self.assertIsNone(FOUND.search(page))
        # What was typed stays in the form.
        self.assertIn('value="yesterday"', self.searchfor(server, text="plover", fromdate="yesterday"))


if __name__ == "__main__":
    main()
