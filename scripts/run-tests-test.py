#!/usr/bin/env python3
"""Tests of run-tests.py on small made-up ctest folders: a test that fails
once and passes when run again makes the run red and is named as failed
first; skips are listed with their reasons, from ctest and from GoogleTest's
XML reports; a skip that names a server CI installs is refused under
--require-servers and only listed without it."""

import os
import subprocess
import sys
import tempfile
import unittest

RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run-tests.py")

GTEST_XML = """<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="2" failures="0" disabled="0" errors="0" name="AllTests">
  <testsuite name="{suite}" tests="2" failures="0" disabled="0" skipped="1" errors="0">
    <testcase name="Runs" status="run" result="completed" classname="{suite}" />
    <testcase name="NeedsIt" status="run" result="skipped" classname="{suite}">
      <skipped message="host/Some_test.cpp:12&#x0A;{reason}"><![CDATA[host/Some_test.cpp:12
{reason}]]></skipped>
    </testcase>
  </testsuite>
</testsuites>
"""


class RunTests(unittest.TestCase):
    def run_tests(self, tests, options=(), gtest_skip=None):
        """Writes a CTestTestfile.cmake holding `tests` (name -> shell
        command; $MARKS is a scratch folder that outlives one run), and a
        program that writes a GoogleTest report skipping with `gtest_skip`;
        runs run-tests.py on it. Returns (status, output)."""
        with tempfile.TemporaryDirectory() as build:
            marks = os.path.join(build, "marks")
            os.mkdir(marks)
            lines = []
            for name, command in tests.items():
                lines.append(f'add_test({name} "sh" "-c" "{command}")')
                lines.append(f"set_tests_properties({name} PROPERTIES SKIP_RETURN_CODE 77 "
                             f'ENVIRONMENT "MARKS={marks}")')
            if gtest_skip is not None:
                fixture = os.path.join(build, "fixture.xml")
                with open(fixture, "w") as f:
                    f.write(GTEST_XML.format(suite="Backend", reason=gtest_skip))
                report = os.path.join(build, "Testing", "gtest", "Program_tests.3.xml")
                lines.append(f'add_test(Program_tests.3 "cp" "{fixture}" "{report}")')
            with open(os.path.join(build, "CTestTestfile.cmake"), "w") as f:
                f.write("\n".join(lines) + "\n")
            summary = os.path.join(build, "summary.txt")
            r = subprocess.run([sys.executable, RUN, *options, "--summary", summary, build],
                               capture_output=True, text=True)
            with open(summary) as f:
                self.assertIn(f.read().strip(), r.stdout)
            return r.returncode, r.stdout

    def test_a_test_that_fails_once_makes_the_run_red(self):
        code, out = self.run_tests({
            "steady": "exit 0",
            "flaky": "[ -e $MARKS/ran ] && exit 0; touch $MARKS/ran; echo broke; exit 1",
        })
        self.assertEqual(code, 1, out)
        self.assertIn("Failed on their first run (1)", out)
        self.assertIn("flaky (passed when run again)", out)
        self.assertNotIn("steady (", out)

    def test_a_test_that_fails_twice_is_named_failed_again(self):
        code, out = self.run_tests({"broken": "exit 3", "steady": "exit 0"})
        self.assertEqual(code, 1, out)
        self.assertIn("broken (failed again)", out)

    def test_every_test_passing_is_green(self):
        code, out = self.run_tests({"one": "exit 0", "two": "exit 0"})
        self.assertEqual(code, 0, out)
        self.assertIn("Every test passed on its first run (2 ran)", out)
        self.assertIn("Skipped tests: none", out)

    def test_skips_are_listed_and_server_skips_refused_in_ci(self):
        ctest_skip = "echo x.cpp:3: Skipped; echo pulseaudio is not installed; echo '[  SKIPPED ] A.B'; exit 77"
        cases = [
            # (skip reasons, --require-servers, expected status, refused)
            ("a GoogleTest case without its X server", "Xvfb is not installed", True, 1, 1),
            ("the same outside CI", "Xvfb is not installed", False, 0, 0),
            ("a compositor that did not start", "sway did not open its sockets", True, 1, 1),
            ("no bus", "dbus-daemon is not installed", True, 1, 1),
            ("a machine's limit, not a server", "no IPv6 loopback here; the IPv4 requests were served",
             True, 0, 0),
        ]
        for what, reason, require, status, refused in cases:
            with self.subTest(what):
                options = ["--require-servers"] if require else []
                code, out = self.run_tests({"plain": "exit 0"}, options, gtest_skip=reason)
                self.assertEqual(code, status, out)
                self.assertIn(f"Program_tests.3: Backend.NeedsIt: {reason}", out)
                self.assertEqual(out.count("REFUSED"), refused, out)
        code, out = self.run_tests({"plain": "exit 0", "sound": ctest_skip}, ["--require-servers"])
        self.assertEqual(code, 1, out)
        self.assertIn("sound: pulseaudio is not installed  REFUSED", out)


if __name__ == "__main__":
    unittest.main()
