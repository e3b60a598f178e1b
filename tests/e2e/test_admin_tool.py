#!/usr/bin/env python3
"""The administration tool refuses what the tables cannot hold instead of storing it cut.

A value wider than its field (a password of eleven characters in a ten-character field) or a
number that is not a whole number ends the tool with exit code 1 and a message, and nothing is
written; values that fit are stored whole.
"""
import os
import subprocess
import tempfile

from support.admin import admin_tool
from support.testing import TestCase, main


class AdminToolTests(TestCase):
    def setUp(self):
        self.tool = admin_tool(self.need_binary())
        self.folder = tempfile.mkdtemp(prefix="tm_admin_")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.folder])

    def run_tool(self, *args):
        return subprocess.run([self.tool, self.folder, *args], capture_output=True, timeout=60)

    def accounts(self):
        done = self.run_tool("dump", "account.dat")
        self.assertEqual(done.returncode, 0, done.stderr)
        return [dict(f.split("=", 1) for f in line.split("\t"))
                for line in done.stdout.decode("latin-1").split("\n") if line]

    def test_values_that_do_not_fit_are_refused_and_nothing_is_written(self):
        cases = [
            # (arguments, words the message must hold)
            (("add-account", "7", "Ann", "elevenchars"), ["pass", "10"]),
            (("add-account", "7", "A" * 51, "secret"), ["fullname", "50"]),
            (("add-account", "7x", "Ann", "secret"), ["7x", "whole number"]),
            (("add-account", "7", "Ann", "secret", ""), ["whole number"]),
            (("add-alias", "ann", "1", "seven"), ["seven", "whole number"]),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                done = self.run_tool(*args)
                self.assertEqual(done.returncode, 1, done.stdout)
                message = done.stderr.decode("latin-1")
                for word in words:
                    self.assertIn(word, message)
        self.assertEqual(self.accounts(), [])

    def test_values_that_fit_are_stored_whole(self):
        done = self.run_tool("add-account", "7", "A" * 50, "tencharsok", "10")
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = self.accounts()
        self.assertEqual(len(rows), 1)
        self.assertEqual((rows[0]["no"], rows[0]["fullname"], rows[0]["pass"], rows[0]["level"]),
                         ("7", "A" * 50, "tencharsok", "10"))
        self.assertTrue(os.path.isfile(os.path.join(self.folder, "account.dat")))


if __name__ == "__main__":
    main()
