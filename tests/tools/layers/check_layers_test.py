#!/usr/bin/env python3
"""The structure check over a tiny tree of its own: it passes on the tree as built and
fails, naming the edge, on each fault planted into a copy of it."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "layers",
                       "check_layers.py")

FLOORS = """\
[runtime]
core          runtime
[low]
low_a         kit/low_a
low_b         kit/low_b
later         kit/later
[high]
*             kit/high
[app]
prog          app
[test support]
support       tests/support
"""

# name, type, folder, links
TARGETS = [
    ("core", "STATIC_LIBRARY", "runtime", ""),
    ("low_a", "STATIC_LIBRARY", "kit/low_a", "core"),
    ("low_b", "STATIC_LIBRARY", "kit/low_b", "low_a;core;$<LINK_ONLY:core>"),
    ("high_lib", "STATIC_LIBRARY", "kit/high", "low_b;low_a;core;SDL3::SDL3"),
    ("prog", "EXECUTABLE", "app", "high_lib;support"),
    ("support", "STATIC_LIBRARY", "tests/support", "high_lib"),
    ("low_a_tests", "EXECUTABLE", "tests/kit/low_a", "low_a;support;GTest::gtest"),
    ("low_a_tests_whole_system", "EXECUTABLE", "tests/kit/low_a", "low_a;high_lib"),
]

SOURCES = {
    "runtime/core.h": "#pragma once\n",
    "kit/low_a/a.h": '#pragma once\n#include "runtime/core.h"\n',
    "kit/low_a/a.cpp": '#include "kit/low_a/a.h"\n#include <vector>\n',
    "kit/low_b/b.cpp": '#include "kit/low_a/a.h"\n',
    "kit/high/h.h": "#pragma once\n",
    "kit/high/h.cpp": '#include "kit/high/h.h"\n#include "kit/low_b/b.h"\n#include "imgui.h"\n',
    "app/main.cpp": '#include "kit/high/h.h"\n',
}


def build_tree(root, sources=None, targets=None, floors=FLOORS):
    for path, text in (sources if sources is not None else SOURCES).items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)
    with open(os.path.join(root, "floors.txt"), "w", encoding="utf-8") as f:
        f.write(floors)
    with open(os.path.join(root, "graph.tsv"), "w", encoding="utf-8") as f:
        for row in targets if targets is not None else TARGETS:
            f.write("\t".join(row) + "\n")


def run_checker(root):
    result = subprocess.run([sys.executable, CHECKER, "--root", root, "--floors", os.path.join(root, "floors.txt"),
                             "--targets", os.path.join(root, "graph.tsv")], capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def with_source(path, text):
    sources = dict(SOURCES)
    sources[path] = text
    return sources


def with_links(name, links):
    return [(n, t, f, links if n == name else l) for n, t, f, l in TARGETS]


# Each planted fault and a line the report must hold.
FAULTS = [
    ("an upward include", dict(sources=with_source("kit/low_a/a.cpp", '#include "kit/high/h.h"\n')),
     "upward include: kit/low_a/a.cpp:1 includes kit/high/h.h: low_a (floor low) -> high_lib (floor high)"),
    ("an upward link", dict(targets=with_links("low_b", "low_a;high_lib")),
     "upward link: low_b (floor low) links high_lib (floor high)"),
    ("a link cycle beside each other", dict(targets=with_links("low_a", "core;low_b")),
     "cycle between libraries: low_a -> low_b (low_a links low_b); low_b -> low_a (low_b links low_a)"),
    ("an include cycle beside each other",
     dict(sources=with_source("kit/low_a/a.h", '#include "kit/low_b/b.h"\n'), targets=with_links("low_b", "core")),
     "cycle between libraries: low_a -> low_b (kit/low_a/a.h:1 includes kit/low_b/b.h); "
     "low_b -> low_a (kit/low_b/b.cpp:1 includes kit/low_a/a.h)"),
    ("a test binary linking above its floor",
     dict(targets=TARGETS + [("low_b_tests", "EXECUTABLE", "tests/kit/low_b", "low_b;high_lib")]),
     "test binary low_b_tests (tests/kit/low_b) links high_lib (floor high), above the floor low of kit/low_b"),
    ("a folder with no floor", dict(sources=with_source("kit/stray/s.cpp", "")),
     "kit/stray holds sources but has no floor"),
    ("a folder building another name", dict(targets=TARGETS + [("lately", "STATIC_LIBRARY", "kit/later", "core")],
                                           sources=with_source("kit/later/l.cpp", "")),
     "kit/later builds lately, not later"),
]


class CheckLayers(unittest.TestCase):
    def test_the_tree_as_built_passes(self):
        # low_b's own test binary is absent, "later" is not built yet, and the whole-system
        # binary may link above its floor: none of that is a fault.
        with tempfile.TemporaryDirectory() as root:
            build_tree(root)
            code, out = run_checker(root)
            self.assertEqual(code, 0, out)
            self.assertIn("nothing reaches up, no cycle", out)

    def test_each_planted_fault_fails_naming_it(self):
        for label, change, expected in FAULTS:
            with self.subTest(label), tempfile.TemporaryDirectory() as root:
                build_tree(root, **change)
                code, out = run_checker(root)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_a_missing_link_graph_is_an_error_not_a_pass(self):
        with tempfile.TemporaryDirectory() as root:
            build_tree(root)
            os.remove(os.path.join(root, "graph.tsv"))
            code, out = run_checker(root)
            self.assertEqual(code, 2, out)
            self.assertIn("configure the build first", out)


if __name__ == "__main__":
    unittest.main()
