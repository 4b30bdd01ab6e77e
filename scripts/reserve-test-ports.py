#!/usr/bin/env python3
"""Runs a command with VDHOST_PORT_OFFSET set to a host port offset that no
test holds, reserved as the tests reserve theirs (common/testing/
PortReservations): a write lock (an open-file-description lock) on the byte
of each port in /tmp/tolvane-test-ports.lock, taken only while the port can
be bound for TCP and UDP now, from above the kernel's local port range where
it leaves room. The locks are held here until the command ends (the lock
file is not handed to it), and its exit status is this one's.

  scripts/reserve-test-ports.py [--lock-file PATH] [--] command [argument...]
"""

import argparse
import errno
import fcntl
import os
import random
import socket
import struct
import subprocess
import sys
import time

LOCK_FILE = "/tmp/tolvane-test-ports.lock"
# The host's base ports (host/Sources/HostCore/Core/PortLayout.h): HTTPS,
# HTTP, video, control, audio, RTSP, microphone, files.
BASES = (47984, 47989, 47998, 47999, 48000, 48010, 48111, 48112)
HIGHEST_PORT = 65535
# How long to wait for other tests to give ports back when every offset is taken.
WAIT_SECONDS = 60

F_OFD_GETLK = getattr(fcntl, "F_OFD_GETLK", 36)
F_OFD_SETLK = getattr(fcntl, "F_OFD_SETLK", 37)


def lowest_port_above_local_ports():
    """The first port above /proc/sys/net/ipv4/ip_local_port_range when at
    least 1000 ports lie above it; else 49152."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split()[:2])
        if 0 <= high and HIGHEST_PORT - high >= 1000:
            return high + 1
    except (OSError, ValueError):
        pass
    return 49152


def open_lock_file(path):
    # Without O_CREAT first: in a sticky folder such as /tmp the kernel may
    # refuse O_CREAT on a file another user made.
    try:
        return os.open(path, os.O_RDWR | os.O_CLOEXEC)
    except FileNotFoundError:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        # Every user's tests share the machine's ports.
        os.fchmod(fd, 0o666)
        return fd


def flock(kind, port):
    # struct flock: l_type, l_whence, l_start, l_len, l_pid (0 for these locks).
    return struct.pack("hhqqi4x", kind, os.SEEK_SET, port, 1, 0)


def lock(fd, port, take):
    try:
        fcntl.fcntl(fd, F_OFD_SETLK, flock(fcntl.F_WRLCK if take else fcntl.F_UNLCK, port))
        return True
    except OSError as e:
        if e.errno in (errno.EAGAIN, errno.EACCES):
            return False
        raise


def locked_elsewhere(fd, port):
    """Whether another open of the lock file holds the port's byte."""
    answer = fcntl.fcntl(fd, F_OFD_GETLK, flock(fcntl.F_WRLCK, port))
    return struct.unpack("hhqqi4x", answer)[0] != fcntl.F_UNLCK


def bindable(kind, port):
    """Whether a socket of `kind` binds to the port on every address of both
    families (IPv4 alone where there is no IPv6)."""
    try:
        s = socket.socket(socket.AF_INET6, kind)
    except OSError:
        s = None
    if s:
        with s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            try:
                s.bind(("::", port))
                return True
            except OSError:
                return False
    with socket.socket(socket.AF_INET, kind) as s:
        try:
            s.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


def reserve(fd, bases, lowest=None):
    """An offset whose ports are all locked here now, or None."""
    ports = sorted(set(bases))
    lowest = lowest_port_above_local_ports() if lowest is None else lowest
    first = max(0, lowest - ports[0])
    last = HIGHEST_PORT - ports[-1]
    if last < first:
        return None
    count = last - first + 1
    start = random.randrange(count)
    for tried in range(count):
        offset = first + (start + tried) % count
        taken = []
        for base in ports:
            if not lock(fd, base + offset, True):
                break
            taken.append(base + offset)
        free = len(taken) == len(ports) and all(
            bindable(socket.SOCK_STREAM, p) and bindable(socket.SOCK_DGRAM, p) for p in taken)
        if free:
            return offset
        for port in taken:
            lock(fd, port, False)
    return None


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lock-file", default=LOCK_FILE)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command to run")
    fd = open_lock_file(args.lock_file)
    deadline = time.monotonic() + WAIT_SECONDS
    while (offset := reserve(fd, BASES)) is None:
        if time.monotonic() > deadline:
            print("reserve-test-ports: no free test ports: every offset is reserved by other tests or in use",
                  file=sys.stderr)
            return 1
        time.sleep(0.1)
    env = dict(os.environ, VDHOST_PORT_OFFSET=str(offset))
    status = subprocess.call(command, env=env)
    os.close(fd)
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
