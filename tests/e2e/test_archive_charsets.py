#!/usr/bin/env python3
"""Mail written today is archived in the pages' code page (windows-1252) and found as typed:
a subject in UTF-8 encoded words, a UTF-8 body and an HTML body with character references go
through SMTP to a local account; once indexed, a search for a word with a letter outside ASCII,
sent as a browser sends it from the search form (windows-1252, percent-encoded), finds them, and
the results and "/viewdocument" show subject and text as written. Every page says its charset
in its Content-Type header, and a search for a character windows-1252 cannot hold (a browser
sends "&#9731;") is refused with the reason. In headless Chromium the same search is typed into
the search form, and a company named with such a character is refused while one named with the
code page's letters is kept as typed; screenshots go into a folder the test prints.
"""
import base64
import re
import time
import urllib.parse

import support
from support import clients, web
from support.admin import Admin
from support.browser import ChromeBrowser
from support.testing import TestCase, main
from test_web_browser import output_folder

TIMEOUT = 15
INDEX_DEADLINE = 240
SENDER = "sender@example.com"
PAGE_TYPE = "text/html; charset=windows-1252"
HIT = re.compile(r"viewdocument\?key=(\d+)")
FOUND = re.compile(r"and found (\d+) entries\.")


def b_word(data):
    return "=?utf-8?b?%s?=" % base64.b64encode(data).decode()


SUBJECT = "Grüße vom Bodensee".encode("utf-8")


HEAD = "From: Sender <sender@example.com>\r\nTo: <ann@acme.test>\r\nMIME-Version: 1.0\r\n"
# Subject in two folded base64 words, split inside the "ü"; an ASCII body.
SUBJECT_MAIL = (HEAD + "Subject: %s\r\n %s\r\n\r\nkiwifruit harvest report\r\n"
                % (b_word(SUBJECT[:3]), b_word(SUBJECT[3:]))).encode()
# A UTF-8 body in 8 bits, a quoted-printable subject in capitals.
BODY_MAIL = (HEAD + "Subject: =?UTF-8?Q?Stra=C3=9Fenfest_im_Juli?=\r\n"
             "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
             "Die Straße ist naß und kühl, sagt Jürgen.\r\n").encode("utf-8")
# HTML with named and numeric references, in base64.
HTML_MAIL = (HEAD + "Subject: menu\r\nContent-Type: text/html; charset=us-ascii\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n%s\r\n"
             % base64.b64encode(b"<p>Ein Caf&eacute; am Flu&szlig; f&uuml;r &#8364;5</p>").decode()).encode()


def browser_query(text):
    """The query a browser sends from a windows-1252 page's form."""
    return urllib.parse.quote_plus(text, encoding="cp1252")


class ArchiveCharsets(TestCase):
    def installation(self):
        server = support.Server(self.need_binary(), config={"SecurityOn": "No"})
        admin = Admin(self.need_binary(), server)
        company = admin("add-company", "Acme").strip()
        admin("add-domain", company, "acme.test")
        admin("add-account", "7", "Ann", "ann-secret", "5")
        admin("add-alias", "ann", company, "7")
        self.use(server)
        for data in (SUBJECT_MAIL, BODY_MAIL, HTML_MAIL):
            sent = clients.smtp_send(server.address, server.ports["smtp"], SENDER, "ann@acme.test", data)
            self.assertTrue(sent.accepted, sent.replies)
        return server

    def get(self, server, target):
        answer = web.request(server, "GET", target, timeout=TIMEOUT)
        self.assertEqual(answer.header("Content-Type"), PAGE_TYPE, target)
        return answer

    def search(self, server, query):
        """Hits of a search whose text is already encoded as the browser sends it."""
        answer = self.get(server, "/searchfor?text=" + query)
        self.assertEqual(answer.status, 200, answer.text[:2000])
        page = answer.body.decode("cp1252")
        found = FOUND.search(page)
        self.assertIsNotNone(found, page[:3000])
        return [int(n) for n in HIT.findall(page)], page

    def wait_found(self, server, query):
        end = time.monotonic() + INDEX_DEADLINE
        while True:
            hits, page = self.search(server, query)
            if hits:
                return hits, page
            if time.monotonic() > end:
                self.fail("%r not found within %d s\n%s" % (query, INDEX_DEADLINE, server.log_text()[-3000:]))
            time.sleep(2)

    def test_found_by_words_outside_ascii_and_shown_as_written(self):
        server = self.installation()
        # The documents are indexed in order: the last one found means all are.
        self.wait_found(server, browser_query("Café"))

        hits, page = self.search(server, browser_query("Grüße"))
        self.assertEqual(len(hits), 1, page[:3000])
        self.assertIn("Grüße vom Bodensee", page)
        self.assertEqual(self.search(server, browser_query("Bodensee"))[0], hits)
        # Letters outside ASCII have their case too.
        self.assertEqual(self.search(server, browser_query("GRÜßE"))[0], hits)

        body_hits, page = self.search(server, browser_query("Straße"))
        self.assertEqual(len(body_hits), 1, page[:3000])
        self.assertIn("Straßenfest im Juli", page)
        self.assertRegex(page, r'Searched for (?:"|&quot;)Straße(?:"|&quot;) and found 1 entries')
        self.assertEqual(self.search(server, browser_query("Jürgen"))[0], body_hits)
        shown = self.get(server, "/viewdocument?key=%d" % body_hits[0]).body.decode("cp1252")
        self.assertIn("Die Straße ist naß und kühl, sagt Jürgen.", shown)
        self.assertIn("Straßenfest im Juli", shown)

        html_hits, _ = self.search(server, browser_query("Fluß"))
        self.assertEqual(len(html_hits), 1)
        self.assertEqual(self.search(server, browser_query("CAFÉ"))[0], html_hits)
        shown = self.get(server, "/viewdocument?key=%d" % html_hits[0]).body.decode("cp1252")
        self.assertIn("Ein Café am Fluß für €5", shown)
        self.assertNotIn("&eacute;", shown)
        self.assertNotIn("&amp;", shown)

        # A character windows-1252 lacks arrives as a reference: refused with the reason.
        refused = self.get(server, "/searchfor?text=" + urllib.parse.quote_plus("snow &#9731;"))
        self.assertEqual(refused.status, 400, refused.text[:500])
        self.assertIn("windows-1252", refused.text)
        # Every page says its charset, the error pages too.
        self.assertEqual(self.get(server, "/search").status, 200)
        self.assertEqual(self.get(server, "/no-such-page.html").status, 404)

    def test_typed_into_the_search_form_in_a_browser(self):
        server = self.installation()
        self.wait_found(server, browser_query("Café"))
        base = "http://127.0.0.1:%d" % server.ports["http"]
        browser = self.use(ChromeBrowser(output_folder(self.need_binary(), "archive_charsets")))
        browser.open(base + "/search")
        browser.fill({"text": "Straße"})
        browser.shot("search form with Strasse")
        browser.submit("Search")
        self.assertIn("text=Stra%DFe", browser.path)
        shot = browser.shot("results for Strasse")
        print("results: %s" % shot)
        self.assertIn('Searched for "Straße" and found 1 entries.', browser.text)
        self.assertIn("Straßenfest im Juli", browser.text)
        browser.click_link(str(self.search(server, browser_query("Straße"))[0][0]))
        shot = browser.shot("document with Strasse")
        print("document: %s" % shot)
        self.assertIn("Die Straße ist naß und kühl, sagt Jürgen.", browser.text)

        browser.open(base + "/search")
        browser.fill({"text": "Schneemann ☃"})
        browser.submit("Search")
        browser.shot("search refused")
        self.assertIn("windows-1252", browser.text)

        # A company named with a character the code page lacks is refused, not stored as
        # "&#9731;"; one named in the code page's letters is stored and shown as typed.
        for name, kept in (("Schneemann ☃ GmbH", False), ("Müller & Söhne", True)):
            browser.open(base + "/")
            browser.menu("Admin", "Mail", "Companies", "Make new company")
            browser.fill({"Name": name})
            browser.submit("OK")
            browser.shot("company " + ("kept" if kept else "refused"))
            if not kept:
                self.assertIn("windows-1252", browser.text)
        browser.open(base + "/")
        browser.menu("Admin", "Mail", "Companies", "Edit company info")
        browser.shot("companies")
        cells = browser.cells()
        self.assertIn("Müller & Söhne", cells)
        self.assertFalse([c for c in cells if "Schneemann" in c], cells)


if __name__ == "__main__":
    main()
