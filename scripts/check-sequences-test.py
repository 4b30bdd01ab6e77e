#!/usr/bin/env python3
"""Tests of check-sequences.py on small made-up trees: it passes classes that
hold a checker beside their runner (or in their Impl, or in the class that
encloses them) and fails each kind of binding without one."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-sequences.py")


class CheckSequences(unittest.TestCase):
    def run_check(self, files):
        """Writes `files` (path -> text) under a temporary root and runs the check."""
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w") as f:
                    f.write(text)
            r = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
            return r.returncode, r.stdout

    def test_bindings_without_a_checker_fail(self):
        cases = {
            "a sequence": "common::Sequence sequence_;",
            "a serial queue made later": "std::unique_ptr<common::SerialQueue> queue_;",
            "an I/O loop": "std::unique_ptr<common::IoLoop> loop_;",
            "a watch of a loop": "common::IoLoop::Watch watch_;",
            "a weak factory": "common::WeakFactory<Thing> weak_{this};",
        }
        for name, member in cases.items():
            with self.subTest(name):
                code, out = self.run_check({"Lib/Thing.h": f"class Thing {{\n    int x_ = 0;\n    {member}\n}};\n"})
                self.assertEqual(code, 1)
                self.assertIn("Thing.h:1: Thing", out)

    def test_a_checker_beside_the_runner_passes(self):
        code, out = self.run_check({"Lib/Thing.h": """
class Thing {
public:
    void poke() { common::Sequence local("x"); }
private:
    common::SequenceChecker sequence_{common::SequenceChecker::detached};
    common::Sequence queue_;
};
"""})
        self.assertEqual((code, out), (0, ""))

    def test_the_checker_may_be_in_the_impl_or_an_enclosing_class(self):
        code, out = self.run_check({
            "Lib/Thing.h": "class Thing {\n    struct State;\n    std::unique_ptr<common::Sequence> sequence_;\n};\n",
            "Lib/Thing.cpp": "struct Thing::State {\n    common::SequenceChecker polling;\n};\n",
            "Lib/Server.cpp": """
struct Server::Core {
    struct Conn {
        common::IoLoop::Watch watch;
    };
    common::SequenceChecker onLoop_;
    std::unique_ptr<common::IoLoop> runner;
};
""",
        })
        self.assertEqual((code, out), (0, ""))

    def test_the_checker_may_be_in_a_state_the_class_owns(self):
        stream = """
struct Core {
    %s
};
class Stream {
    std::unique_ptr<Core> core_;
    std::unique_ptr<common::IoLoop> loop_;
};
"""
        self.assertEqual(self.run_check({"Lib/Stream.cpp": stream % "common::SequenceChecker sequence;"}), (0, ""))
        code, out = self.run_check({"Lib/Stream.cpp": stream % "int frames = 0;"})
        self.assertEqual(code, 1)
        self.assertIn("Stream owns or lives on a sequence", out)

    def test_a_nested_class_with_its_own_runner_needs_its_own_checker(self):
        code, out = self.run_check({"Lib/Outer.h": """
class Outer {
    struct Inner {
        common::SerialQueue queue;
    };
    int value = 0;
};
"""})
        self.assertEqual(code, 1)
        self.assertIn("Inner", out)
        self.assertNotIn(": Outer", out)

    def test_runners_in_comments_strings_and_tests_do_not_count(self):
        code, out = self.run_check({
            "Lib/Quiet.h": 'class Quiet {\n    // common::Sequence sequence_;\n    const char* s = "common::Sequence q;";\n};\n',
            "Lib/Thing_test.cpp": "struct Fixture {\n    common::Sequence sequence;\n};\n",
            "Lib/testing/Helper.h": "class Helper {\n    common::SerialQueue queue_;\n};\n",
        })
        self.assertEqual((code, out), (0, ""))


if __name__ == "__main__":
    unittest.main()
