#!/usr/bin/env python3
"""Checks that every class bound to a sequence holds a SequenceChecker.

    check-sequences.py <folder>...

A class (or struct) is bound to a sequence when one of its own members is a
runner it owns (common::Sequence, SerialQueue or IoLoop, held directly or
through a smart pointer), a watch of an I/O loop (IoLoop::Watch), or a
WeakFactory (its object lives on one sequence and hands out handles there).
Such a class must also hold a common::SequenceChecker member, so that what
runs on the sequence can say so. Members of nested classes count for the
nested class only; a nested class is covered by an enclosing class's
checker, and a class whose state lives in a part of its own defined beside
it (`Thing::Impl`, `Thing::State`, or a class of the same file it holds by
unique_ptr) may hold the checker there. Tests,
benchmarks, fuzz targets, testing/ helpers and the runners themselves
(common/) are not checked.

Exits 1 and prints every class that holds no checker; 0 when clean.
"""

import os
import re
import sys

SOURCE = re.compile(r'\.(h|hpp|cpp)$')
SKIPPED = re.compile(r'(_test|_bench|_fuzz)\.cpp$|/testing/|/fuzz/')
CLASS = re.compile(r'\b(class|struct)\s+(?:\[\[[^\]]*\]\]\s*)?([A-Za-z_]\w*(?:::\w+)*)\s*(?:final\s*)?(?::[^;{()]*)?\{')
RUNNER = r'(?:common::)?(?:Sequence|SerialQueue|IoLoop)'
BOUND = [
    re.compile(r'(?<![\w:])' + RUNNER + r'\s+\w+\s*[;{(=]'),
    re.compile(r'(?:unique_ptr|shared_ptr|SequenceOwned)<\s*' + RUNNER + r'\s*>\s+\w+\s*[;{=]'),
    re.compile(r'\bIoLoop::Watch\s+\w+\s*[;{=]'),
    re.compile(r'\bWeakFactory<[^>]*>\s+\w+\s*[;{(]'),
]
CHECKER = re.compile(r'\bSequenceChecker\s+\w+\s*[;{(]')
COMMENT = re.compile(r'//[^\n]*|/\*.*?\*/', re.S)
STRING = re.compile(r'"(?:\\.|[^"\\\n])*"')


def strip(text):
    """The text without comments and string literals (lengths kept)."""
    blank = lambda m: re.sub(r'[^\n]', ' ', m.group(0))
    return STRING.sub(blank, COMMENT.sub(blank, text))


def closing(text, start):
    """The index of the brace that closes the one at `start`."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == '{':
            depth += 1
        elif text[i] == '}':
            depth -= 1
            if depth == 0:
                return i
    return len(text) - 1


def own_members(body):
    """The class body at its own level: nested braces (member functions,
    nested classes, initialisers) left out."""
    out = []
    depth = 0
    for c in body:
        if c == '{':
            if depth == 0:
                out.append('{')
            depth += 1
        elif c == '}':
            depth -= 1
            if depth == 0:
                out.append('};')
        elif depth == 0:
            out.append(c)
    return ''.join(out)


def offenders(path):
    text = strip(open(path, encoding="utf-8", errors="replace").read())
    classes = []
    for m in CLASS.finditer(text):
        brace = m.end() - 1
        end = closing(text, brace)
        members = own_members(text[brace + 1:end])
        classes.append((m.start(), end, m.group(2), any(p.search(members) for p in BOUND),
                        bool(CHECKER.search(members))))
    found = []
    for start, end, name, bound, checked in classes:
        # A class nested in one that holds a checker (a connection record
        # of a server, say) is covered by its enclosing class's checker.
        covered = any(s < start and end <= e and c for s, e, _, _, c in classes)
        if bound and not checked and not covered:
            found.append((text.count('\n', 0, start) + 1, name, own_members(text[text.index('{', start) + 1:end])))
    return found


def checked_parts(path):
    """Names of the classes of `path` that hold a checker (`X::State`, say)."""
    if not os.path.exists(path):
        return set()
    text = strip(open(path, encoding="utf-8", errors="replace").read())
    names = set()
    for m in CLASS.finditer(text):
        brace = m.end() - 1
        if CHECKER.search(own_members(text[brace + 1:closing(text, brace)])):
            names.add(m.group(2))
    return names


def main(folders):
    failures = []
    for folder in folders:
        for root, _, files in os.walk(folder):
            for name in sorted(files):
                path = os.path.join(root, name)
                if not SOURCE.search(name) or SKIPPED.search(path):
                    continue
                if os.path.basename(os.path.dirname(path)) == "common":
                    continue
                found = offenders(path)
                if not found:
                    continue
                # A class whose state lives in a part of its own (its Impl or
                # State, or a class beside it that it owns) may hold the
                # checker there.
                parts = checked_parts(path) | checked_parts(re.sub(r'\.h$', '.cpp', path))
                for line, cls, members in found:
                    if any(p.startswith(cls + "::") for p in parts):
                        continue
                    if any(re.search(r'unique_ptr<\s*' + re.escape(p) + r'\s*>\s+\w+\s*[;{=]', members) for p in parts):
                        continue
                    failures.append(f"{path}:{line}: {cls} owns or lives on a sequence and holds no SequenceChecker")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(sys.argv[1:]))
