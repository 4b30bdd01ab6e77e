#!/usr/bin/env python3
"""Tests of check-layers.py on small made-up trees: it passes a tree that keeps
to its layers and fails an upward include, an include of a module that is not
depended on, a test's include beyond its test dependencies, a library's
include of a test helper, and a cycle; inside a module with an axis of
folders, it passes families that include their shared folder and a
composition that includes them all, and fails an include of one family by
another (a test's too), and a shared folder or top level that includes a
family."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-layers.py")


class CheckLayers(unittest.TestCase):
    def run_check(self, files, layers):
        """Writes `files` (path -> text) under a temporary root, the layers
        (name, folder, deps, test deps[, axis]) as layers.txt, and runs the check."""
        with tempfile.TemporaryDirectory() as root:
            src = os.path.join(root, "src")
            for path, text in files.items():
                full = os.path.join(src, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w") as f:
                    f.write(text)
            lines = [f"{n}|{os.path.join(src, d)}|{src}||{','.join(deps)}|{','.join(tdeps)}|{(axis or [''])[0]}"
                     for n, d, deps, tdeps, *axis in layers]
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

    # A platform module whose desktop families are folders of its own.
    AXIS = [
        ("interfaces", "Platform", [], []),
        ("linux", "Platform/linux", ["interfaces"], [], "x11,wayland:shared:compose"),
    ]
    AXIS_TREE = {
        "Platform/Screen.h": "",
        "Platform/linux/shared/Casts.h": '#include "Platform/Screen.h"\n',
        "Platform/linux/shared/Casts.cpp": '#include "Platform/linux/shared/Casts.h"\n',
        "Platform/linux/x11/XCapture.h": '#include "Platform/linux/shared/Casts.h"\n',
        "Platform/linux/x11/XCapture_test.cpp": ('#include "Platform/linux/x11/XCapture.h"\n'
                                                 '#include "Platform/linux/testing/Painter.h"\n'),
        "Platform/linux/wayland/WCapture.h": '#include "Platform/linux/shared/Casts.h"\n',
        "Platform/linux/Sound.h": '#include "Platform/linux/shared/Casts.h"\n',
        "Platform/linux/compose/Platform.cpp": ('#include "Platform/linux/x11/XCapture.h"\n'
                                                '#include "Platform/linux/wayland/WCapture.h"\n'
                                                '#include "Platform/linux/Sound.h"\n'),
        "Platform/linux/testing/Painter.h": '#include "Platform/linux/wayland/WCapture.h"\n',
    }

    def test_the_desktop_axis_kept_passes(self):
        code, out = self.run_check(self.AXIS_TREE, self.AXIS)
        self.assertEqual(code, 0, out)

    def test_includes_across_the_desktop_axis_fail(self):
        cases = [
            ("one family includes another", "Platform/linux/x11/XCapture.cpp",
             '#include "Platform/linux/wayland/WCapture.h"\n', "another family, wayland/"),
            ("a family's test includes another family", "Platform/linux/wayland/WCapture_test.cpp",
             '\n#include "Platform/linux/x11/XCapture.h"\n', "another family, x11/"),
            ("shared includes a family", "Platform/linux/shared/Casts.cpp",
             '#include "Platform/linux/x11/XCapture.h"\n', "shared/ includes the desktop family x11/"),
            ("the top level includes a family", "Platform/linux/Sound.cpp",
             '#include "Platform/linux/wayland/WCapture.h"\n', "the top level includes the desktop family"),
            ("a family includes the composition", "Platform/linux/x11/XCapture.cpp",
             '#include "Platform/linux/compose/Platform.h"\n', "includes compose/"),
            ("a family includes the top level", "Platform/linux/x11/XCapture.cpp",
             '#include "Platform/linux/Sound.h"\n', "includes the top level"),
            ("shared includes the top level", "Platform/linux/shared/Casts.cpp",
             '#include "Platform/linux/Sound.h"\n', "includes nothing outside itself"),
        ]
        for name, path, text, why in cases:
            with self.subTest(name):
                files = dict(self.AXIS_TREE, **{path: text, "Platform/linux/compose/Platform.h": ""})
                code, out = self.run_check(files, self.AXIS)
                self.assertEqual(code, 1, out)
                line = text.count("\n")
                self.assertIn(f"{path}:{line}:", out)
                self.assertIn(why, out)

    def test_a_cycle_of_declared_dependencies_fails(self):
        layers = [("a", "A", ["b"], []), ("b", "B", ["c"], []), ("c", "C", ["a"], [])]
        code, out = self.run_check({"A/x.h": ""}, layers)
        self.assertEqual(code, 1, out)
        self.assertIn("cycle of declared dependencies: a -> b -> c -> a", out)


if __name__ == "__main__":
    unittest.main()
