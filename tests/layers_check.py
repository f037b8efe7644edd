#!/usr/bin/env python3
"""scripts/check-layers: the real tree passes, and the same tree with one include that climbs
fails naming it; small trees show each rule."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check-layers")

TABLE = """# Architecture

## Layers

| folder | owns | may use |
|---|---|---|
| `platform/` | stand-ins | no other folder |
| `link/` | transport | `platform/` |
| `model/` | models | everything above |
| `top/` | the root | `model/`, `platform/` |

## Next section

| `top/` | not a layer row | `model/` |
"""


def run(root):
    done = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as out:
        out.write(text)


class SmallTrees(unittest.TestCase):
    def tree(self, files, table=TABLE):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        write(root, "docs/ARCHITECTURE.md", table)
        for folder in ("platform", "link", "model", "top"):
            write(root, f"tessaryn/{folder}/{folder}.h", "#pragma once\n")
        for path, text in files.items():
            write(root, path, text)
        return root

    def test_each_rule(self):
        cases = [
            ("includes going down pass",
             {"tessaryn/top/a.cpp": '#include "tessaryn/model/model.h"\n#include <tessaryn/platform/platform.h>\n',
              "tessaryn/model/b.h": '#include "tessaryn/link/link.h"\n',
              "tessaryn/tessaryn.h": '#include "tessaryn/top/top.h"\n'},
             0, []),
            ("an include that climbs",
             {"tessaryn/link/a.cpp": '// comment\n#include "tessaryn/model/model.h"\n'},
             1, ["tessaryn/link/a.cpp:2: includes tessaryn/model/model.h: climbs from link/ to model/"]),
            ("a cycle is reported at its climbing end",
             {"tessaryn/model/a.h": '#include "tessaryn/top/top.h"\n',
              "tessaryn/top/b.h": '#include "tessaryn/model/a.h"\n'},
             1, ["tessaryn/model/a.h:1: includes tessaryn/top/top.h: climbs from model/ to top/"]),
            ("a folder below that the row does not allow",
             {"tessaryn/top/a.h": '#include "tessaryn/link/link.h"\n'},
             1, ["tessaryn/top/a.h:1: includes tessaryn/link/link.h: the row of top/ in the Layers table of docs/ARCHITECTURE.md does not name link/"]),
            ("a folder the table does not list",
             {"tessaryn/extra/a.h": '#include "tessaryn/link/link.h"\n'},
             1, ["tessaryn/extra/: not in the Layers table"]),
            ("a forwarding header used inside the framework",
             {"tessaryn/top/old.h": '// Forwarding header: moved.\n#include "tessaryn/model/model.h"\n',
              "tessaryn/top/user.cpp": '#include "tessaryn/top/old.h"\n'},
             1, ["tessaryn/top/user.cpp:1: includes tessaryn/top/old.h, a forwarding header"]),
            ("a forwarding header that climbs",
             {"tessaryn/link/old.h": '// Forwarding header: moved.\n#include "tessaryn/model/model.h"\n'},
             1, ["tessaryn/link/old.h:2: includes tessaryn/model/model.h: climbs from link/ to model/"]),
            ("a forwarding header whose header is gone",
             {"tessaryn/top/old.h": '// Forwarding header: moved.\n#include "tessaryn/model/gone.h"\n'},
             1, ["tessaryn/top/old.h: forwards to tessaryn/model/gone.h, which does not exist"]),
        ]
        for name, files, status, messages in cases:
            with self.subTest(name):
                code, output = run(self.tree(files))
                self.assertEqual(code, status, output)
                for message in messages:
                    self.assertIn(message, output)

    def test_a_row_that_allows_a_folder_above_it_is_refused(self):
        table = TABLE.replace("| `link/` | transport | `platform/` |",
                              "| `link/` | transport | `platform/`, `top/` |")
        code, output = run(self.tree({}, table))
        self.assertNotEqual(code, 0)
        self.assertIn("the row of link/ lets it use top/", output)

    def test_a_row_for_a_missing_folder_is_refused(self):
        table = TABLE.replace("| `top/` | the root |",
                              "| `gone/` | nothing | everything above |\n| `top/` | the root |")
        code, output = run(self.tree({}, table))
        self.assertEqual(code, 1, output)
        self.assertIn("names gone/, which is not a folder of tessaryn/", output)


class RealTree(unittest.TestCase):
    def test_the_tree_passes_and_one_climbing_include_fails_it(self):
        code, output = run(ROOT)
        self.assertEqual(code, 0, output)

        copy = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, copy)
        shutil.copytree(os.path.join(ROOT, "tessaryn"), os.path.join(copy, "tessaryn"))
        shutil.copytree(os.path.join(ROOT, "docs"), os.path.join(copy, "docs"))
        with open(os.path.join(copy, "tessaryn", "link", "bytes.h"), "a", encoding="utf-8") as out:
            out.write('#include "tessaryn/lifecycle/tessaryn_manager.h"\n')
        code, output = run(copy)
        self.assertEqual(code, 1, output)
        self.assertIn("tessaryn/link/bytes.h", output)
        self.assertIn("includes tessaryn/lifecycle/tessaryn_manager.h: climbs from link/ to lifecycle/",
                      output)


if __name__ == "__main__":
    unittest.main()
