#!/usr/bin/env python3
"""Checks every include of the given folders against the layers the build declares.

    check-layers.py <build>/layers.txt <folder>...

layers.txt has one module a line, as tolvane_module() writes it:
    name|folder|include root|extra files|dependencies|test dependencies|axis
(lists separated by commas; the axis "families:shared:composition", folders
of the module, or empty). A file belongs to the module whose folder (or
extra file) holds it most closely; only modules inside the given folders count. An include of a header of another module
is allowed when the including module depends on that module, directly or
through others; tests, benchmarks, fuzz targets and testing/ helpers may
also use their module's test dependencies; only they may include a testing/
helper (the compiler lets a library see the helpers of what it links, since
tests share its include roots). Includes that name no module's
file (system and third-party headers, the microphone core, the agent) are
not checked. The declared dependencies must not form a cycle.

A module with an axis (the Linux platform's desktop families) holds its
folders to it, tests and all: a family folder includes, of its module, only
itself and the shared folder; the shared folder only itself; the module's
top level (and any other folder of it) no family and not the composition
folder, which alone includes them all. testing/ helpers are not held to it,
and any folder's tests may include them.

Exits 1 and prints every offending include and every cycle; 0 when clean.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
TEST_FILE = re.compile(r'(_test|_bench|_fuzz)\.cpp$|/testing/')
TESTING = re.compile(r'/testing/')


def load(path):
    modules = {}
    for line in open(path, encoding="utf-8"):
        line = line.rstrip("\n")
        if not line:
            continue
        name, folder, root, extra, deps, test_deps, axis = (line.split("|") + [""] * 7)[:7]
        split = lambda text: [x for x in text.split(",") if x]
        modules[name] = {
            "folder": os.path.realpath(folder),
            "root": os.path.realpath(root),
            "extra": [os.path.realpath(x) for x in split(extra)],
            "deps": split(deps),
            "test_deps": split(test_deps),
            "axis": read_axis(axis),
        }
    return modules


def read_axis(text):
    """The axis of a module: its family folders, its shared folder and its
    composition folder; none when the module has none."""
    if not text:
        return None
    families, shared, composition = (text.split(":") + ["", ""])[:3]
    return {"families": [f for f in families.split(",") if f], "shared": shared, "composition": composition}


def axis_part(axis, folder, path):
    """What part of the axis `path` (below the module's `folder`) lies in:
    ("family", name), ("shared",), ("composition",), ("testing",) or ("top",)."""
    first = os.path.relpath(path, folder).split(os.sep)[0]
    if first in axis["families"]:
        return ("family", first)
    if first == axis["shared"]:
        return ("shared",)
    if first == axis["composition"]:
        return ("composition",)
    if first == "testing":
        return ("testing",)
    return ("top",)


def axis_problem(axis, source, target):
    """Why an include from the part `source` of an axis into the part `target`
    crosses it; None when it may."""
    if source in (("composition",), ("testing",)) or target in (source, ("testing",)):
        return None
    shared, composition = axis["shared"] + "/", axis["composition"] + "/"
    names = {"family": "the desktop family ", "shared": shared, "composition": composition, "top": "the top level"}
    name = lambda part: names[part[0]] + (part[1] + "/" if part[0] == "family" else "")
    if source[0] == "family" and target[0] == "family":
        return f"{name(source)} includes another family, {target[1]}/"
    if source[0] == "family" and target[0] != "shared":
        return f"{name(source)} includes {name(target)}: a family includes {shared} alone"
    if source[0] == "shared":
        return f"{shared} includes {name(target)}: it includes nothing outside itself"
    if target[0] in ("family", "composition"):
        return f"the top level includes {name(target)}: only {composition} brings the families together"
    return None


def keep(modules, names):
    """The modules named, with only the dependencies among them (not system libraries)."""
    kept = {n: dict(m) for n, m in modules.items() if n in names}
    for m in kept.values():
        m["deps"] = [d for d in m["deps"] if d in kept]
        m["test_deps"] = [d for d in m["test_deps"] if d in kept]
    return kept


def owner(modules, path):
    """The module that holds `path`: an extra file first, else the closest folder."""
    for name, m in modules.items():
        if path in m["extra"]:
            return name
    best, depth = None, -1
    for name, m in modules.items():
        folder = m["folder"] + os.sep
        if path.startswith(folder) and len(folder) > depth:
            best, depth = name, len(folder)
    return best


def cycles(modules):
    """Every cycle of the declared dependencies, each as a list of names."""
    found, state = [], {}

    def visit(name, stack):
        state[name] = "open"
        stack.append(name)
        for d in modules[name]["deps"]:
            if state.get(d) == "open":
                found.append(stack[stack.index(d):] + [d])
            elif d not in state:
                visit(d, stack)
        stack.pop()
        state[name] = "done"

    for name in sorted(modules):
        if name not in state:
            visit(name, [])
    return found


def reach(modules, start):
    """`start` and every module it depends on, directly or through others."""
    seen, todo = set(), list(start)
    while todo:
        n = todo.pop()
        if n not in seen:
            seen.add(n)
            todo.extend(modules[n]["deps"])
    return seen


def include_roots(modules):
    return sorted({m["root"] for m in modules.values()}, key=len, reverse=True)


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    modules = load(argv[1])
    roots = include_roots(modules)
    tops = [os.path.realpath(t) + os.sep for t in argv[2:]]
    inside = lambda m: any((m["folder"] + os.sep).startswith(t) for t in tops)
    modules = keep(modules, [n for n, m in modules.items() if inside(m)])
    problems = []

    for c in cycles(modules):
        problems.append("cycle of declared dependencies: " + " -> ".join(c))

    allowed, allowed_tests = {}, {}
    for name, m in modules.items():
        allowed[name] = reach(modules, [name])
        allowed_tests[name] = reach(modules, [name] + m["test_deps"])

    checked = 0
    for top in argv[2:]:
        for folder, _, files in os.walk(os.path.realpath(top)):
            for f in files:
                if not f.endswith((".h", ".cpp", ".c")):
                    continue
                path = os.path.join(folder, f)
                source = owner(modules, path)
                if source is None:
                    continue
                test = bool(TEST_FILE.search(path))
                ok = (allowed_tests if test else allowed)[source]
                text = open(path, encoding="utf-8", errors="replace").read()
                for included in INCLUDE.findall(text):
                    candidates = [os.path.join(folder, included)] + [os.path.join(r, included) for r in roots]
                    target_path = next((os.path.realpath(c) for c in candidates if os.path.isfile(c)), None)
                    if target_path is None:
                        continue
                    target = owner(modules, target_path)
                    checked += 1
                    line = lambda: text[: text.find('"' + included + '"')].count("\n") + 1
                    if target is not None and not test and TESTING.search(target_path):
                        problems.append(f'{os.path.relpath(path)}:{line()}: {source} includes "{included}", '
                                        "a test helper, outside the tests")
                        continue
                    if target is not None and target == source and modules[source]["axis"]:
                        axis, base = modules[source]["axis"], modules[source]["folder"]
                        why = axis_problem(axis, axis_part(axis, base, path), axis_part(axis, base, target_path))
                        if why:
                            problems.append(f'{os.path.relpath(path)}:{line()}: "{included}": {why}')
                        continue
                    if target is None or target in ok:
                        continue
                    kind = "test of " if test else ""
                    problems.append(f'{os.path.relpath(path)}:{line()}: {kind}{source} includes "{included}" of '
                                    f"{target}, which {source} does not depend on")

    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) or cycle(s) cross the layers the wrong way")
        return 1
    print(f"{checked} includes between {len(modules)} modules follow the declared layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
