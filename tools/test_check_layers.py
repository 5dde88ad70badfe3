#!/usr/bin/env python3
"""The layer check against a three-layer fixture tree: clean, it passes; each
single fault added to it must be reported, naming what broke the rule."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

# low <- mid <- top, and side beside mid on low.
MAP = """\
# fixture map
layer diffzop_low :  : low/a.hpp low/a.cpp
layer diffzop_mid : diffzop_low : mid/m.hpp mid/m.cpp
layer diffzop_side : diffzop_low : side/s.hpp side/s.cpp
layer diffzop_top : diffzop_mid : top/t.cpp
program tool : diffzop_top : tool/main.cpp
"""
FILES = {
    "low/a.hpp": "#pragma once\n",
    "low/a.cpp": '#include "low/a.hpp"\n#include <vector>\n',
    "mid/m.hpp": '#pragma once\n#include "low/a.hpp"\n',
    "mid/m.cpp": '#include "m.hpp"\n',  # found beside the including file
    "side/s.hpp": "#pragma once\n",
    "side/s.cpp": '#include "side/s.hpp"\n',
    "top/t.cpp": '#include "mid/m.hpp"\n#include "low/a.hpp"\n',  # low through mid
    "tool/main.cpp": '#include "top/../mid/m.hpp"\n',
    "README.md": "# x\n\n## Layers\n\n| Target | Files |\n|---|---|\n"
                 "| `diffzop_low` | low/ |\n| `diffzop_mid` | mid/ |\n| `diffzop_side` | side/ |\n"
                 "| `diffzop_top` | top/ |\n\n## Next\n",
    # A build folder inside the tree is not part of it.
    "build/CMakeCache.txt": "",
    "build/generated.cpp": "",
}


class LayerCheck(unittest.TestCase):
    def run_check(self, change=None, map_text=MAP):
        with tempfile.TemporaryDirectory() as root:
            files = dict(FILES)
            if change:
                files.update(change)
            for rel, text in files.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            map_path = os.path.join(root, "layers.txt")
            with open(map_path, "w", encoding="utf-8") as f:
                f.write(map_text)
            return check_layers.check(map_path, root, os.path.join(root, "README.md"))

    def test_clean_tree_passes(self):
        self.assertEqual(self.run_check(), [])

    def test_each_fault_is_reported(self):
        cases = [
            ("upward include",
             {"low/a.cpp": '#include "low/a.hpp"\n#include "mid/m.hpp"\n'},
             "low/a.cpp:2: diffzop_low includes mid/m.hpp of diffzop_mid, which diffzop_low does not build on"),
            ("upward include from a header",
             {"mid/m.hpp": '#pragma once\n#include "top/t.cpp"\n'},
             "mid/m.hpp:2: diffzop_mid includes top/t.cpp of diffzop_top"),
            ("include across to a sibling layer",
             {"mid/m.cpp": '#include "m.hpp"\n#  include "side/s.hpp"\n'},
             "mid/m.cpp:2: diffzop_mid includes side/s.hpp of diffzop_side"),
            ("file in no target",
             {"low/new.cpp": "int x;\n"},
             "low/new.cpp: in no target's source list"),
            ("include of a header no target lists",
             {"low/extra.hpp": "#pragma once\n",
              "low/a.cpp": '#include "low/extra.hpp"\n'},
             "low/a.cpp:1: includes low/extra.hpp, which no target lists"),
            ("README table missing a layer",
             {"README.md": FILES["README.md"].replace("| `diffzop_side` | side/ |\n", "")},
             "the Layers table lists diffzop_low diffzop_mid diffzop_top; the layer targets are"),
        ]
        for name, change, expected in cases:
            with self.subTest(name):
                faults = self.run_check(change)
                self.assertTrue(any(expected in f for f in faults), faults)

    def test_listed_file_that_is_gone(self):
        faults = self.run_check(map_text=MAP.replace("low/a.cpp", "low/a.cpp low/gone.cpp"))
        self.assertIn("low/gone.cpp: listed in diffzop_low but missing", faults)


if __name__ == "__main__":
    unittest.main()
