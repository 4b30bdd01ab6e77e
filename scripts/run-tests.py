#!/usr/bin/env python3
"""Runs a build's tests through ctest once and judges the run.

    scripts/run-tests.py [--require-servers] [--summary FILE] <build folder> [ctest options...]

- Every test runs once, and its first result counts: a test that fails makes
  the run fail even when it passes when run again. The failed tests do run
  once more, for information only; the report names which failed first and
  how each did the second time. (A test that fails once and then passes has
  found something: a race, a leak seen once, a port taken.)
- Every skipped test is listed at the end with its reason: those ctest
  skipped, and the GoogleTest cases skipped inside a test program (read from
  the XML report each test process writes into Testing/gtest/ of the build).
- With --require-servers (CI), a skip whose reason names a server that CI
  installs and the tests start on private sockets (an X server, a Wayland
  compositor, PipeWire, PulseAudio, a D-Bus daemon or the portal on it) makes
  the run fail: such a test has not tested its backend.
- --summary FILE also writes the closing report (first failures and skips)
  to FILE, so that a longer run can print it again at its very end.

Exit status: 0 when every test passed on its first run and no skip is
refused, 1 otherwise.
"""

import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

# Skip reasons that name a server CI installs, or what else install-deps
# gives the tests (dconf, the gdm3 package it fetches). Matched
# case-insensitively against the whole reason.
SERVER_WORDS = re.compile(
    r"\b(x ?server|xvfb|xorg|x display|\$?display|wayland|compositor|sway|mutter|kwin|weston|"
    r"pipewire|wireplumber|pulseaudio|pipewire-pulse|sound server|dbus|d-bus|dbus-daemon|portal|gnome shell|gnome-shell|dbusmock|"
    r"swtpm|software tpm|dconf|gdm3 package)\b",
    re.IGNORECASE)


def parse_args(argv):
    require = False
    summary = None
    rest = list(argv)
    while rest and rest[0].startswith("--"):
        option = rest.pop(0)
        if option == "--require-servers":
            require = True
        elif option == "--summary" and rest:
            summary = rest.pop(0)
        else:
            sys.exit(f"run-tests: unknown option {option}\n{__doc__}")
    if not rest:
        sys.exit(__doc__)
    return require, summary, os.path.abspath(rest[0]), rest[1:]


def junit_cases(path):
    """(name, status, text) of each test in ctest's JUnit report."""
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError):
        return []
    cases = []
    for case in root.iter("testcase"):
        text = ""
        skipped = case.find("skipped")
        if skipped is not None:
            text = skipped.get("message", "") or (skipped.text or "")
        out = case.find("system-out")
        if out is not None and out.text:
            text = (text + "\n" + out.text).strip()
        cases.append((case.get("name", "?"), case.get("status", ""), text))
    return cases


def gtest_skip_reason(message):
    """The reason a GoogleTest skip gives: its message without the
    "file:line" GoogleTest puts first."""
    lines = [l for l in message.splitlines() if l.strip()]
    if lines and re.match(r"^\S+:\d+$", lines[0].strip()):
        lines = lines[1:]
    if lines and lines[0].strip() == "Skipped":
        lines = lines[1:]
    return " ".join(l.strip() for l in lines) or "(no reason given)"


def ctest_skip_reason(text):
    """The reason of a test ctest reports as not run: GoogleTest's message
    before its "[  SKIPPED ]" line, or ctest's own words."""
    lines = [l.strip() for l in text.splitlines() if l.strip()]
    for i, line in enumerate(lines):
        if line.startswith("[  SKIPPED ]") and i > 0:
            return lines[i - 1]
    return lines[0] if lines else "(no reason given)"


def gtest_skips(folder):
    """(program.shard, Suite.Case, reason) of every GoogleTest case that
    skipped, from the XML reports in `folder`."""
    skips = []
    if not os.path.isdir(folder):
        return skips
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".xml"):
            continue
        try:
            root = ET.parse(os.path.join(folder, name)).getroot()
        except ET.ParseError:
            continue
        for case in root.iter("testcase"):
            if case.get("result") != "skipped":
                continue
            skipped = case.find("skipped")
            message = ""
            if skipped is not None:
                message = skipped.get("message", "") or (skipped.text or "")
            skips.append((name[:-4], f"{case.get('classname', '?')}.{case.get('name', '?')}",
                          gtest_skip_reason(message)))
    return skips


def main(argv):
    require, summary_path, build, ctest_args = parse_args(argv)
    testing = os.path.join(build, "Testing")
    gtest_dir = os.path.join(testing, "gtest")
    os.makedirs(gtest_dir, exist_ok=True)
    for name in os.listdir(gtest_dir):
        if name.endswith(".xml"):
            os.remove(os.path.join(gtest_dir, name))
    first_report = os.path.join(testing, "first-run.xml")
    again_report = os.path.join(testing, "second-run.xml")
    for path in (first_report, again_report):
        if os.path.exists(path):
            os.remove(path)

    ctest = ["ctest", "--test-dir", build, *ctest_args]
    first = subprocess.run([*ctest, "--output-junit", first_report])
    cases = junit_cases(first_report)
    failed = [name for name, status, _ in cases if status == "fail"]
    if first.returncode != 0 and not failed:
        # ctest itself failed (no tests, a bad option): nothing to judge.
        failed = ["(ctest ended with status %d before reporting a failed test)" % first.returncode]
    skipped = [(name, "", ctest_skip_reason(text)) for name, status, text in cases
               if status in ("notrun", "disabled")]
    skipped += gtest_skips(gtest_dir)

    again = {}
    if failed and cases:
        print("\nrun-tests: running the failed tests once more, for information only "
              "(their first result counts)", flush=True)
        subprocess.run([*ctest, "--rerun-failed", "--output-junit", again_report])
        again = {name: status for name, status, _ in junit_cases(again_report)}

    refused = [s for s in skipped if require and SERVER_WORDS.search(s[2])]
    lines = []
    if skipped:
        lines.append(f"Skipped tests ({len(skipped)}):")
        for where, name, reason in skipped:
            mark = "  REFUSED" if (where, name, reason) in refused else ""
            place = f"{where}: {name}" if name else where
            lines.append(f"  {place}: {reason}{mark}")
    else:
        lines.append("Skipped tests: none")
    if refused:
        lines.append(f"{len(refused)} skipped test(s) name a server CI installs and starts for them; "
                     "they must run here")
    if failed:
        lines.append(f"Failed on their first run ({len(failed)}), in the order ctest reported them:")
        for name in failed:
            second = again.get(name)
            note = {"run": "passed when run again", "fail": "failed again"}.get(second, "not run again")
            lines.append(f"  {name} ({note})")
        lines.append("The first result counts: the run fails.")
    else:
        lines.append(f"Every test passed on its first run ({len(cases)} ran).")
    text = "\n".join(lines)
    print("\n" + text, flush=True)
    if summary_path:
        with open(summary_path, "w") as f:
            f.write(text + "\n")
    return 1 if failed or refused else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
