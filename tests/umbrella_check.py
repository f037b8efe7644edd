#!/usr/bin/env python3
"""What a host file pays for `#include <tessaryn/tessaryn.h>`: the umbrella preprocesses to
under 70,000 lines (`-std=c++20 -E -P`), and none of the standard headers a host does not need
from it (<chrono>, which brings <sstream> with it in C++20, <ranges>, <regex>, the streams, the
file system, <algorithm>, the full JSON library…) is among the headers it opens. A public
header that includes one of them fails the check, naming the header and the chain to it.

    umbrella_check.py GENERATED_INCLUDE_DIR        (CXX from the environment)
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
GENERATED = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "ci", "generated")
CXX = os.environ.get("CXX", "c++")
LINE_BOUND = 70_000
# Standard (and third-party) headers an implementation file can hold: each costs every host
# file that includes the umbrella a share of its compile time.
HEAVY = ("chrono", "sstream", "istream", "iostream", "fstream", "regex", "ranges", "algorithm",
         "filesystem", "deque", "condition_variable", "thread", "future", "locale",
         "nlohmann/json.hpp")
HEAVY_PATH = re.compile(r"/(?:c\+\+/\d+/)?(" + "|".join(re.escape(h) for h in HEAVY) + r")$")
UMBRELLA = "#include <tessaryn/tessaryn.h>\n"


def compile_umbrella(*flags, overlay=None):
    includes = ([f"-I{overlay}"] if overlay else []) + [f"-I{ROOT}", f"-I{GENERATED}"]
    return subprocess.run([CXX, "-std=c++20", *flags, *includes, "-x", "c++", "-"],
                          input=UMBRELLA, capture_output=True, text=True)


def heavy_chains(overlay=None):
    """Each heavy header the umbrella opens, with the project's headers on the way to it."""
    done = compile_umbrella("-fsyntax-only", "-H", overlay=overlay)
    if done.returncode != 0:
        raise AssertionError("the umbrella does not compile:\n" + done.stderr[-3000:])
    chains, stack = [], []
    for line in done.stderr.splitlines():
        match = re.match(r"^(\.+) (\S+)$", line)
        if not match:
            continue
        depth, path = len(match.group(1)), match.group(2)
        del stack[depth - 1:]
        stack.append(path)
        heavy = HEAVY_PATH.search(path)
        if heavy:
            own = [os.path.relpath(p, overlay if overlay and p.startswith(overlay) else ROOT)
                   for p in stack if "/tessaryn/" in p]
            chains.append(f"<{heavy.group(1)}> through {' -> '.join(own) or 'the umbrella'}")
    return sorted(set(chains))


class Umbrella(unittest.TestCase):
    def test_the_umbrella_is_light(self):
        done = compile_umbrella("-E", "-P")
        self.assertEqual(done.returncode, 0, done.stderr[-3000:])
        lines = done.stdout.count("\n")
        print(f"tessaryn/tessaryn.h preprocesses to {lines} lines ({CXX})")
        self.assertLess(lines, LINE_BOUND)
        self.assertEqual(heavy_chains(), [])

    def test_a_public_header_that_pulls_a_heavy_header_is_named(self):
        planted = "tessaryn/platform/error.h"
        with open(os.path.join(ROOT, planted), encoding="utf-8") as source:
            text = source.read()
        with tempfile.TemporaryDirectory() as overlay:
            os.makedirs(os.path.join(overlay, os.path.dirname(planted)))
            with open(os.path.join(overlay, planted), "w", encoding="utf-8") as copy:
                copy.write(text.replace("#pragma once\n", "#pragma once\n#include <chrono>\n", 1))
            chains = heavy_chains(overlay)
        self.assertTrue(any(chain.startswith("<chrono> through ") and planted in chain
                            for chain in chains), chains)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
