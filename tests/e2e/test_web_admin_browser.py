#!/usr/bin/env python3
"""The web administration without traps, in a real browser (headless Chromium through
Selenium), on a server started as a user starts it (no configuration file of ours):
- the configuration file exists from the first start, readable by its owner only;
- a form sent, then Back and OK again, makes one row; the page after OK says what was done;
- the account form's page source holds no password;
- letters in a number field of the Config page bring the form back with a message, and the
  configuration file stays as it was;
- a missing or malformed document number says "No such document." with the Back link; a list
  that needs a company first says so and links to the choice;
- with security on, logged in through the browser's own login (the credentials it keeps, not
  a header of the test): "Log out" makes the browser forget them, so the administration asks
  for a login again;
- a level-1 user sees no Admin menu, is told why an administration page is refused and can
  always search.
A screenshot of every page goes into a folder that the test prints.
"""
import os
import stat

import support
from support.browser import ChromeBrowser
from support.testing import TestCase, main

from test_web_browser import output_folder

ADMIN = ("1", "Adm1nPass")   # account 1, level 10 (AdminLevel)
USER = ("2", "us3rPass")     # account 2, level 1 (UserLevel)


class AdministrationWithoutTraps(TestCase):
    def shot(self, browser, name, description=None):
        browser.shot(name)
        if description is not None:
            self.assertEqual(browser.description(), description, browser.text[:500])

    def config_bytes(self, server):
        with open(server.path("tovenmarsh.cfg"), "rb") as f:
            return f.read()

    def companies(self, browser):
        browser.menu("Admin", "Mail", "Companies", "Edit company info")
        return browser.cells()

    def test_forms_pages_and_logins_in_the_browser(self):
        server = self.use(support.Server(self.need_binary(), wait_ports=("http",)))
        base = "http://127.0.0.1:%d" % server.ports["http"]
        # The file the README tells the user to edit is there from the first start.
        mode = os.stat(server.path("tovenmarsh.cfg")).st_mode
        self.assertEqual(stat.S_IMODE(mode) & 0o077, 0, oct(mode))
        self.assertIn(b"SessionTimeout=10\r\n", self.config_bytes(server))

        browser = self.use(ChromeBrowser(output_folder(self.binary, "web_admin_browser")))
        browser.open(base + "/")
        self.shot(browser, "home", "Search for information in mail database.")

        # A company made, then Back and OK again: one row, and the page says what happened.
        browser.menu("Admin", "Mail", "Companies", "Make new company")
        browser.fill({"Name": "BackButtonCo"})
        self.shot(browser, "company form filled", "Enter the company info in the form.")
        browser.submit("OK")
        self.shot(browser, "company made", "Company updated.")
        self.assertIn("BackButtonCo", browser.cells())
        browser.await_new_page(browser.driver.back, "the form again after Back")
        self.shot(browser, "back at the form")
        self.assertEqual(browser.driver.find_element("name", "Name").get_attribute("value"), "BackButtonCo")
        browser.submit("OK")
        self.shot(browser, "form sent again",
                  "This form had been sent already: nothing was changed. This is how things stand now.")
        self.assertEqual(browser.cells().count("BackButtonCo"), 1, browser.cells())
        self.assertEqual(self.companies(browser).count("BackButtonCo"), 1)

        # Accounts: the edit form shows no password, in the page or its source.
        for (number, password), name, level in ((ADMIN, "Ada Admin", "10"), (USER, "Bob User", "1")):
            browser.menu("Admin", "Mail", "Accounts", "Make new account")
            browser.fill({"No": number, "Password": password, "Name": name, "Level": level, "Active": True})
            browser.submit("OK")
            self.shot(browser, "account %s made" % number, "Account updated")
        browser.menu("Admin", "Mail", "Accounts", "Edit account info")
        browser.click_link(ADMIN[0])
        self.shot(browser, "account form", "Enter the account info in the form.")
        self.assertEqual(browser.driver.find_element("name", "Name").get_attribute("value"), "Ada Admin")
        self.assertEqual(browser.driver.find_element("name", "Password").get_attribute("value"), "")
        self.assertNotIn(ADMIN[1], browser.driver.page_source)
        # Sent back with the password left empty, the password stays (the login below uses it).
        browser.fill({"Name": "Ada Admin"})
        browser.submit("OK")
        self.shot(browser, "account saved without a password", "Account updated")

        # Letters in a number field of the Config page: the form again, the file unchanged.
        before = self.config_bytes(server)
        browser.menu("Admin", "System", "Config")
        browser.fill({"Relay retries": "many"})
        browser.submit("OK")
        self.shot(browser, "config with letters", "Edit the system settings in the form.")
        self.assertIn('Enter "Relay retries" as a whole number from 1 to 100.', browser.text)
        self.assertEqual(browser.driver.find_element("name", "Relay retries").get_attribute("value"), "many")
        self.assertEqual(self.config_bytes(server), before)

        # Dead ends say what is wrong and lead on.
        for key in ("999", "abc", ""):
            browser.open(base + "/viewdocument?key=" + key)
            self.shot(browser, "document %s" % (key or "none"), "No such document.")
            self.assertTrue(browser.driver.find_elements("xpath", "//a[normalize-space(.)='Back']"))
        browser.open(base + "/admin/mail/domains?action=20&steps=21;22&do=U")
        self.shot(browser, "domains without a company", "Choose a company first.")
        browser.click_link("Companies", within="//div[@class='ContentStyle']")
        self.shot(browser, "companies to choose from", "Choose a company from the list.")
        browser.click_link("BackButtonCo", within="//div[@class='ContentStyle']")
        self.shot(browser, "domains of the company", "Choose a domain from the list.")

        # Security on; then the browser's own login prompt answered (credentials in the URL,
        # which Chromium keeps as a login it has answered).
        browser.menu("Admin", "System", "Config")
        browser.fill({"Security on": True})
        browser.submit("OK")
        self.shot(browser, "security on")
        self.assertIn(b"SecurityOn=Yes\r\n", self.config_bytes(server))
        host = "127.0.0.1:%d" % server.ports["http"]
        browser.open("http://%s:%s@%s/" % (ADMIN[0], ADMIN[1], host))
        self.shot(browser, "administrator logged in", "Search for information in mail database.")
        browser.open(base + "/admin/mail/companies?action=10")
        self.shot(browser, "administrator at the companies", "Choose a company from the list.")
        browser.click_link("Log out")
        # The logout refuses the credentials with the challenge: headless Chromium then holds
        # its login prompt (shown to nobody) over an empty page.
        self.shot(browser, "logged out")
        self.assertIsNone(browser.description(), browser.text[:300])
        self.assertEqual([c for c in browser.cookies() if c["name"] == "tmid" and c["value"]], [])
        for path in ("/admin/mail/companies?action=10", "/"):
            browser.open(base + path)
            self.shot(browser, "after logout " + path)
            # No page of the site: the browser sent no credentials and asks for a login.
            self.assertIsNone(browser.description(), browser.text[:300])
            self.assertNotIn("Choose a company", browser.driver.page_source)

        # A level-1 user: no Admin menu; an administration page is refused with the reason and
        # the way back, and the search still opens.
        browser.open("http://%s:%s@%s/" % (USER[0], USER[1], host))
        self.shot(browser, "user logged in", "Search for information in mail database.")
        menu = [a.text for a in browser.driver.find_elements("xpath", "//div[@id='menu']//a")]
        self.assertNotIn("Admin", menu)
        self.assertIn("Search", menu)
        browser.open(base + "/admin/mail/companies?action=10")
        self.shot(browser, "user at an administration page")
        self.assertIn("HTTP403", browser.title)
        self.assertIn("Your account's level does not reach this page.", browser.text)
        browser.click_link("Back to the search")
        self.shot(browser, "user back at the search", "Search for information in mail database.")
        browser.menu("Search")
        self.shot(browser, "user searches", "Search for information in mail database.")

        # Every change made through the pages is in the log, with who made it.
        texts = server.texts()
        self.assertIn("Web administration from 127.0.0.1: made company 1", texts)
        self.assertIn("Web administration from 127.0.0.1: changed account 1", texts)
        self.assertTrue([t for t in texts if t.startswith("Web administration from 127.0.0.1: saved the "
                                                           "configuration (SecurityOn=Yes")], texts)
        self.assertEqual(len([t for t in texts if "made company" in t]), 1, texts)


if __name__ == "__main__":
    main()
