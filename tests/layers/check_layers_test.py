#!/usr/bin/env python3
"""The layering check itself: on a small source tree, it reports every system use outside platform
(each fixture line marked "// outside") and nothing else: not platform's own, not mentions in
comments or literals, not members or types that share a name with a system call. On another, it
reports every read of the process's parameters outside core, the program and the listed
subsystem starts (each line marked "// reads"), and names a listed start that reads none."""
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "..", "..", "tools", "layers", "check_layers.py")
FIXTURE = os.path.join(HERE, "fixture", "src")
PARAMETERS_FIXTURE = os.path.join(HERE, "fixture_parameters", "src")


def run(*args):
    result = subprocess.run([sys.executable, CHECKER, *args], capture_output=True, text=True, check=False)
    return result.returncode, result.stdout


def marked_lines(rel, root=FIXTURE, mark="// outside"):
    with open(os.path.join(root, rel), encoding="utf-8") as f:
        return {n for n, line in enumerate(f, 1) if line.rstrip().endswith(mark)}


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


class ParameterReadsOutsideTheStarts(unittest.TestCase):
    def test_reports_exactly_the_marked_lines(self):
        code, out = run(PARAMETERS_FIXTURE)
        self.assertEqual(code, 1, out)
        reported = {}
        for rel, line in re.findall(r"^(\S+?):(\d+): reads the process's parameters ", out, re.M):
            reported.setdefault(rel, set()).add(int(line))
        expected = {"web/app/page.cpp": marked_lines("web/app/page.cpp", PARAMETERS_FIXTURE, "// reads")}
        self.assertEqual(reported, expected, out)
        self.assertIn(f"{len(expected['web/app/page.cpp'])} layering faults", out)

    def test_a_listed_start_that_reads_none_is_named_not_faulted(self):
        _, out = run(PARAMETERS_FIXTURE)
        self.assertIn("note: mail/services/mail_services.cpp reads no parameters any more; take it off "
                      "PARAMETER_READERS", out)
        self.assertNotIn("web/http/http_system.cpp", out)
        self.assertNotRegex(out, r"^mail/services/mail_services\.cpp:\d+:")

    def test_core_the_program_and_other_folders_pass(self):
        code, out = run("--folders", "core,app,web/http,mail", PARAMETERS_FIXTURE)
        self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main()
