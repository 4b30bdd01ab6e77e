#!/usr/bin/env python3
"""What each list of scripts/install-deps.sh installs on a fresh Debian 12
machine, and what it must not.

    scripts/install-deps-test.py

Reads both lists (install-deps.sh --list run|test) and asks apt what
installing each would bring on a machine that has nothing yet (apt-get
--simulate with an empty package status, from the package lists this machine
already has: no download, nothing installed). Prints every package each
brings, then checks:

- the lists name each package once, and none in both;
- the run list (what scripts/run-host.sh installs: building and running the
  programs) brings no compositor, no sound or display server of the tests'
  own, and no test tool;
- the test list brings the servers and tools the tests start.

Exit status: 0 when every check holds, 1 otherwise; 77 (skipped) where
there is no apt or it has no package lists to answer from.
"""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77

# Never brought by the run list: compositors and desktops, the servers the
# tests start on private sockets, and the tools only tests, benchmarks,
# fuzzing and the package check use.
NOT_FOR_RUNNING = {
    # compositors and desktops
    "sway", "mutter", "gnome-shell", "kwin-wayland", "kwin-common", "weston", "plasma-workspace",
    "plasma-framework", "kscreenlocker", "xwayland",
    # display and sound servers of the tests' own
    "xvfb", "xserver-xorg-core", "xserver-xorg-video-dummy", "pulseaudio", "pipewire", "pipewire-pulse",
    "wireplumber",
    # test and build-check tools
    "googletest", "libgtest-dev", "libgmock-dev", "libbenchmark-dev", "python3-dbusmock", "lintian",
    "libpam-wrapper", "strace", "golang-go", "clang", "lld", "xclip", "wl-clipboard", "wayland-utils",
    "libxml2-utils", "nftables", "libyuv-dev", "libisal-dev",
}

# Brought by the test list: what the tests start.
FOR_TESTS = {"xvfb", "pulseaudio", "pipewire-pulse", "wireplumber", "sway", "mutter", "kwin-wayland",
             "gnome-shell", "python3-dbusmock", "libgtest-dev", "libbenchmark-dev"}


def listed(which):
    out = subprocess.run([os.path.join(HERE, "install-deps.sh"), "--list", which], check=True,
                         capture_output=True, text=True).stdout
    return [line.strip() for line in out.splitlines() if line.strip()]


def brought(packages, status):
    """The packages apt installs for `packages` on a machine with nothing, or
    None (with apt's words) when apt cannot say."""
    result = subprocess.run(
        ["apt-get", "--simulate", "--no-install-recommends", "-o", "Dir::State::status=" + status,
         "-o", "Debug::NoLocking=1", "install"] + packages,
        capture_output=True, text=True, env=dict(os.environ, LC_ALL="C"))
    if result.returncode != 0:
        return None, (result.stderr or result.stdout).strip()
    names = set()
    for line in result.stdout.splitlines():
        if line.startswith("Inst "):
            names.add(line.split()[1])
    return names, ""


def main():
    if subprocess.run(["sh", "-c", "command -v apt-get"], capture_output=True).returncode != 0:
        print("install-deps-test: skipped: no apt-get here")
        return SKIP
    run, test = listed("run"), listed("test")
    failures = []
    for name, packages in (("run", run), ("test", test)):
        twice = sorted({p for p in packages if packages.count(p) > 1})
        if twice:
            failures.append(f"the {name} list names {', '.join(twice)} more than once")
    both = sorted(set(run) & set(test))
    if both:
        failures.append(f"both lists name {', '.join(both)}")

    with tempfile.NamedTemporaryFile() as empty:
        run_brings, why = brought(run, empty.name)
        if run_brings is None:
            print(f"install-deps-test: skipped: apt has no package lists to answer from ({why.splitlines()[-1] if why else 'no answer'})")
            return SKIP
        all_brings, why = brought(run + test, empty.name)
        if all_brings is None:
            failures.append(f"apt cannot install both lists together: {why}")
            all_brings = set()
    test_brings = all_brings - run_brings

    print(f"The run list ({len(run)} packages) installs {len(run_brings)} on a fresh machine:")
    print("  " + " ".join(sorted(run_brings)))
    print(f"The test list ({len(test)} packages) installs {len(test_brings)} more:")
    print("  " + " ".join(sorted(test_brings)))

    wrong = sorted(run_brings & NOT_FOR_RUNNING)
    if wrong:
        failures.append("the run list brings what only tests need: " + ", ".join(wrong))
    missing = sorted(FOR_TESTS - all_brings)
    if missing:
        failures.append("the test list does not bring " + ", ".join(missing))

    for failure in failures:
        print("install-deps-test: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
