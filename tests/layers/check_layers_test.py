#!/usr/bin/env python3
"""The layering check itself: on a small source tree, it reports every system use outside platform
(each fixture line marked "// outside") and nothing else: not platform's own, not mentions in
comments or literals, not members or types that share a name with a system call."""
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "..", "..", "tools", "layers", "check_layers.py")
FIXTURE = os.path.join(HERE, "fixture", "src")


def run(*args):
    result = subprocess.run([sys.executable, CHECKER, *args], capture_output=True, text=True, check=False)
    return result.returncode, result.stdout


def marked_lines(rel):
    with open(os.path.join(FIXTURE, rel), encoding="utf-8") as f:
        return {n for n, line in enumerate(f, 1) if line.rstrip().endswith("// outside")}


class SystemUsesOutsidePlatform(unittest.TestCase):
    def test_reports_exactly_the_marked_lines(self):
        code, out = run(FIXTURE)
        self.assertEqual(code, 1, out)
        reported = {}
        for rel, line in re.findall(r"^(\S+?):(\d+): .* outside platform; use ", out, re.M):
            reported.setdefault(rel, set()).add(int(line))
        self.assertEqual(reported, {"core/system_uses.cpp": marked_lines("core/system_uses.cpp")}, out)
        self.assertIn(f"{sum(map(len, reported.values()))} layering faults", out)

    def test_names_the_use_and_the_platform_piece(self):
        _, out = run(FIXTURE)
        for expected in ["(std::async) outside platform; use platform/thread.h",
                         "(sleep_for) outside platform; use platform/tick.h",
                         "(::now()) outside platform; use platform/tick.h",
                         "(random_device) outside platform; use platform/random.h",
                         "(std::getenv()) outside platform; use platform/environment.h",
                         "(inet_pton()) outside platform; use platform/socket.h",
                         "(#include <unistd.h>) outside platform"]:
            self.assertIn(expected, out)

    def test_folders_outside_the_report_are_not_checked(self):
        code, out = run("--folders", "platform", FIXTURE)
        self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main()
