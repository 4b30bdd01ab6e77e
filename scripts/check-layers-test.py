#!/usr/bin/env python3
"""Tests of check-layers.py on small made-up trees: it passes a tree that keeps
to its layers and fails an upward include, an include of a module that is not
depended on, a test's include beyond its test dependencies, a library's
include of a test helper, and a cycle."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-layers.py")


class CheckLayers(unittest.TestCase):
    def run_check(self, files, layers):
        """Writes `files` (path -> text) under a temporary root, the layers
        (name, folder, deps, test deps) as layers.txt, and runs the check."""
        with tempfile.TemporaryDirectory() as root:
            src = os.path.join(root, "src")
            for path, text in files.items():
                full = os.path.join(src, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w") as f:
                    f.write(text)
            lines = [f"{n}|{os.path.join(src, d)}|{src}||{','.join(deps)}|{','.join(tdeps)}"
                     for n, d, deps, tdeps in layers]
            table = os.path.join(root, "layers.txt")
            with open(table, "w") as f:
                f.write("\n".join(lines) + "\n")
            r = subprocess.run([sys.executable, CHECK, table, src], capture_output=True, text=True)
            return r.returncode, r.stdout

    LAYERS = [
        ("base", "Core", [], []),
        ("media", "Media", ["base"], []),
        ("top", "Top", ["media", "ExternalLib"], ["sim"]),
        ("sim", "Sim", ["base"], []),
    ]

    def test_includes_down_the_layers_pass(self):
        code, out = self.run_check({
            "Core/A.h": "#pragma once\n#include <vector>\n",
            "Media/B.h": '#include "Core/A.h"\n#include "B2.h"\n',
            "Media/B2.h": "",
            "Top/C.cpp": '#include "Media/B.h"\n#include "Core/A.h"\n#include "Missing/Nowhere.h"\n',
            "Top/C_test.cpp": '#include "Sim/S.h"\n#include "Media/testing/H.h"\n',
            "Media/testing/H.h": '#include "Media/B.h"\n',
            "Sim/S.h": '#include "Core/A.h"\n',
        }, self.LAYERS)
        self.assertEqual(code, 0, out)
        self.assertIn("follow the declared layers", out)

    def test_wrong_way_includes_fail(self):
        cases = [
            ("upward", {"Core/A.cpp": '#include "Media/B.h"\n', "Media/B.h": ""}, "Core/A.cpp:1"),
            ("not depended on", {"Media/B.cpp": '\n#include "Sim/S.h"\n', "Sim/S.h": ""}, "Media/B.cpp:2"),
            ("sim in a library", {"Top/C.cpp": '#include "Sim/S.h"\n', "Sim/S.h": ""}, "Top/C.cpp:1"),
            ("test beyond its test deps", {"Media/B_test.cpp": '#include "Top/C.h"\n', "Top/C.h": ""},
             "Media/B_test.cpp:1"),
            ("testing helper upward", {"Core/testing/T.h": '#include "Media/B.h"\n', "Media/B.h": ""},
             "Core/testing/T.h:1"),
            ("test helper in a library", {"Top/C.cpp": '#include "Media/testing/H.h"\n', "Media/testing/H.h": ""},
             "Top/C.cpp:1"),
            ("own test helper in a library", {"Media/B.h": '#include "Media/testing/H.h"\n',
                                              "Media/testing/H.h": ""}, "Media/B.h:1"),
        ]
        for name, files, where in cases:
            with self.subTest(name):
                code, out = self.run_check(files, self.LAYERS)
                self.assertEqual(code, 1, out)
                self.assertIn(where, out)

    def test_a_cycle_of_declared_dependencies_fails(self):
        layers = [("a", "A", ["b"], []), ("b", "B", ["c"], []), ("c", "C", ["a"], [])]
        code, out = self.run_check({"A/x.h": ""}, layers)
        self.assertEqual(code, 1, out)
        self.assertIn("cycle of declared dependencies: a -> b -> c -> a", out)


if __name__ == "__main__":
    unittest.main()
