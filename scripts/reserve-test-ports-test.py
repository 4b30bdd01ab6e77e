#!/usr/bin/env python3
"""Tests of reserve-test-ports.py on a lock file of its own: the command runs
with VDHOST_PORT_OFFSET set while every port of that offset is locked in the
file as the tests' reservations lock theirs (another open of the file sees
each byte write-locked), above the kernel's local ports; ports another open
of the file holds are stepped over; two runs at once share no port; the
command's status is the helper's; and its base ports are the host's."""

import fcntl
import importlib.util
import os
import random
import re
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
HELPER = os.path.join(HERE, "reserve-test-ports.py")
PORT_LAYOUT = os.path.join(HERE, "..", "host", "Sources", "HostCore", "Core", "PortLayout.h")

found = importlib.util.spec_from_file_location("reserve_test_ports", HELPER)
ports = importlib.util.module_from_spec(found)
found.loader.exec_module(ports)

# Prints the offset, then waits for a line on stdin (the test looks at the
# locks meanwhile).
SHOW_AND_WAIT = [sys.executable, "-c",
                 "import os, sys; print(os.environ['VDHOST_PORT_OFFSET'], flush=True); sys.stdin.readline()"]


class ReserveTestPorts(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.lock_file = os.path.join(self.folder.name, "ports.lock")

    def tearDown(self):
        self.folder.cleanup()

    def start(self, command=SHOW_AND_WAIT):
        """The helper running `command`, and the offset it printed."""
        p = subprocess.Popen([sys.executable, HELPER, "--lock-file", self.lock_file, "--"] + command,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(p.wait)
        self.addCleanup(p.stdin.close)
        self.addCleanup(p.stdout.close)
        return p, int(p.stdout.readline())

    def held_by_another(self, port):
        fd = os.open(self.lock_file, os.O_RDWR)
        try:
            return ports.locked_elsewhere(fd, port)
        finally:
            os.close(fd)

    def test_every_port_of_the_offset_is_locked_while_the_command_runs(self):
        p, offset = self.start()
        lowest = ports.lowest_port_above_local_ports()
        for base in ports.BASES:
            self.assertGreaterEqual(base + offset, lowest)
            self.assertLessEqual(base + offset, 65535)
            self.assertTrue(self.held_by_another(base + offset), base + offset)
        self.assertFalse(self.held_by_another(ports.BASES[0] + offset - 1))
        p.stdin.close()
        self.assertEqual(p.wait(), 0)
        for base in ports.BASES:
            self.assertFalse(self.held_by_another(base + offset), "still locked after the command ended")

    def test_ports_another_open_of_the_file_holds_are_stepped_over(self):
        # Everything but the ports of one offset whose ports are free now is
        # held by another open of the file (as another test process would).
        # (One at random: the tests of the machine take theirs from the same
        # range meanwhile.)
        lowest = ports.lowest_port_above_local_ports()
        offsets = list(range(lowest - min(ports.BASES), 65535 - max(ports.BASES) + 1))
        random.shuffle(offsets)
        free = next(o for o in offsets
                    if all(ports.bindable(kind, b + o)
                           for b in ports.BASES for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM)))
        holes = sorted(b + free for b in ports.BASES)
        fd = os.open(self.lock_file, os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, fd)
        start = 0
        for hole in holes + [65536]:
            if hole > start:
                fcntl.fcntl(fd, ports.F_OFD_SETLK,
                            struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, start, hole - start, 0))
            start = hole + 1
        p, offset = self.start()
        self.assertEqual(offset, free)

    def test_two_runs_at_once_share_no_port(self):
        _, one = self.start()
        _, other = self.start()
        self.assertFalse({b + one for b in ports.BASES} & {b + other for b in ports.BASES}, (one, other))

    def test_the_commands_status_is_the_helpers(self):
        for status in (0, 3):
            run = subprocess.run([sys.executable, HELPER, "--lock-file", self.lock_file,
                                  "sh", "-c", f'[ -n "$VDHOST_PORT_OFFSET" ] && exit {status}'])
            self.assertEqual(run.returncode, status)

    def test_the_base_ports_are_the_hosts(self):
        with open(PORT_LAYOUT) as f:
            layout = re.findall(r"static constexpr std::uint16_t \w+Base = (\d+);", f.read())
        self.assertEqual(sorted(int(p) for p in layout), sorted(ports.BASES))


if __name__ == "__main__":
    unittest.main()
