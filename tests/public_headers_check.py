#!/usr/bin/env python3
"""scripts/check-public-headers: the real tree passes; small trees and installed folders show
that a header outside the list, an include of one, a listed header that is missing and one that
does not compile alone each fail, named; and that a family with a forwarding header, a header
under detail/ or of the case link (link/), a public ...ForTesting member, or a constructor,
member or function a host can reach that takes a HardwareRequester fails, named, on the tree and
as installed (scripts/check-package runs the installed form)."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check-public-headers")
CXX = os.environ.get("CXX") or shutil.which("clang++") or "c++"


def run(*arguments):
    done = subprocess.run([sys.executable, SCRIPT, *arguments], capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as out:
        out.write(text)


LIST = """# hosts
tessaryn/tessaryn.h
tessaryn/a/api.h   # a comment after a path
tessaryn/version.h
"""


class Tree(unittest.TestCase):
    def test_the_real_tree_passes(self):
        code, output = run(ROOT)
        self.assertEqual(code, 0, output)

    def test_each_rule(self):
        cases = [
            ("listed headers including listed ones pass", {}, 0, []),
            ("a public header including an internal one",
             {"tessaryn/a/api.h": '#pragma once\n#include "tessaryn/a/detail_seams.h"\n'},
             1, ["tessaryn/a/api.h: includes tessaryn/a/detail_seams.h"]),
            ("an example including an internal header",
             {"examples/host/main.cpp": '#include <tessaryn/tessaryn.h>\n#include "tessaryn/a/internal.h"\n'},
             1, ["examples/host/main.cpp: includes tessaryn/a/internal.h"]),
            ("a listed header that does not exist",
             {"cmake/public-headers.txt": LIST + "tessaryn/a/gone.h\n"},
             1, ["tessaryn/a/gone.h does not exist"]),
        ]
        for name, files, code, expected in cases:
            with self.subTest(name):
                root = tempfile.mkdtemp()
                self.addCleanup(shutil.rmtree, root)
                write(root, "cmake/public-headers.txt", LIST)
                write(root, "tessaryn/tessaryn.h", '#pragma once\n#include "tessaryn/a/api.h"\n'
                      '#include "tessaryn/version.h"\n')
                write(root, "tessaryn/a/api.h", "#pragma once\n")
                write(root, "tessaryn/version.h.in", "#pragma once\n")
                for path, text in files.items():
                    write(root, path, text)
                got, output = run(root)
                self.assertEqual(got, code, output)
                for text in expected:
                    self.assertIn(text, output)


class Installed(unittest.TestCase):
    def installed(self, files):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        write(root, "cmake/public-headers.txt", LIST)
        include = os.path.join(root, "include")
        for path, text in files.items():
            write(include, path, text)
        return root, include

    def test_each_rule(self):
        good = {"tessaryn/tessaryn.h": '#pragma once\n#include <tessaryn/a/api.h>\n',
                "tessaryn/a/api.h": "#pragma once\n#include <string>\ninline std::string api() { return {}; }\n",
                "tessaryn/version.h": "#pragma once\n"}
        cases = [
            ("exactly the list, each compiling alone", good, 0, []),
            ("a header outside the list", {**good, "tessaryn/a/seams.h": "#pragma once\n"},
             1, ["tessaryn/a/seams.h: installed but not listed"]),
            ("a listed header left out", {k: v for k, v in good.items() if k != "tessaryn/version.h"},
             1, ["tessaryn/version.h: listed in cmake/public-headers.txt but not installed"]),
            # Compiles inside the umbrella, where <string> came first, but not on its own.
            ("a header that needs another's includes",
             {**good, "tessaryn/tessaryn.h": "#pragma once\n#include <string>\ninline std::string v;\n"
              "#include <tessaryn/version.h>\n",
              "tessaryn/version.h": "#pragma once\ninline std::string version() { return {}; }\n"},
             1, ["tessaryn/version.h: does not compile alone"]),
        ]
        for name, files, code, expected in cases:
            with self.subTest(name):
                root, include = self.installed(files)
                got, output = run("--installed", include, "--cxx", CXX, "--jobs", "2", root)
                self.assertEqual(got, code, output)
                for text in expected:
                    self.assertIn(text, output)


# A header that names the case link's requester, as the public reports do.
REQUESTER_HEAD = "#pragma once\n#include <memory>\nnamespace tessaryn {\nclass HardwareRequester;\n"

# Each plant is listed and present, so that only the family's own rules can refuse it.
PLANTS = [
    ("a forwarding header for an old path",
     "tessaryn/a/old.h", '// Forwarding header: moved to tessaryn/a/api.h.\n#pragma once\n'
     '#include <tessaryn/a/api.h>\n',
     "tessaryn/a/old.h: a forwarding header"),
    ("an unmarked header that only includes another",
     "tessaryn/a/old.h", "#pragma once\n// Moved.\n#include <tessaryn/a/api.h>\n",
     "tessaryn/a/old.h: a forwarding header"),
    ("a header under detail/",
     "tessaryn/a/detail/impl.h", "#pragma once\ninline int impl() { return 1; }\n",
     "tessaryn/a/detail/impl.h: a header under detail/"),
    ("a wire-level header of the case link",
     "tessaryn/link/frame.h", "#pragma once\nstruct Frame { int opcode; };\n",
     "tessaryn/link/frame.h: a header of the case link (link/)"),
    ("a public member named ...ForTesting",
     "tessaryn/a/seam.h", "#pragma once\nclass Seam {\n public:\n  void go();\n"
     "  static void resetForTesting();\n\n private:\n  void clearForTesting();\n};\n",
     "tessaryn/a/seam.h: resetForTesting() is public"),
    ("a struct's member named ...ForTesting",
     "tessaryn/a/seam.h", "#pragma once\nstruct Seam {\n  int setClockForTesting(int when);\n};\n",
     "tessaryn/a/seam.h: setClockForTesting() is public"),
    ("a free function named ...ForTesting",
     "tessaryn/a/seam.h", "#pragma once\nnamespace tessaryn {\nvoid wipeForTesting();\n}\n",
     "tessaryn/a/seam.h: wipeForTesting() is public"),
    ("a public constructor over a requester",
     "tessaryn/a/report.h", REQUESTER_HEAD + "class Report {\n public:\n  Report();\n"
     "  explicit Report(std::shared_ptr<HardwareRequester> requester);\n};\n}\n",
     "tessaryn/a/report.h:8: a host can reach "
     "`explicit Report(std::shared_ptr<HardwareRequester> requester)`"),
    ("a protected member taking a requester",
     "tessaryn/a/report.h", REQUESTER_HEAD + "class Router {\n protected:\n"
     "  void over(HardwareRequester& requester) {}\n};\n}\n",
     "tessaryn/a/report.h:7: a host can reach `void over(HardwareRequester& requester)`"),
    ("a public static factory over a requester",
     "tessaryn/a/report.h", REQUESTER_HEAD + "struct Router {\n  static std::shared_ptr<Router> "
     "create(\n      std::shared_ptr<HardwareRequester> requester);\n};\n}\n",
     "tessaryn/a/report.h:7: a host can reach `static std::shared_ptr<Router> create( "
     "std::shared_ptr<HardwareRequester> requester)`"),
    ("a free function taking a requester",
     "tessaryn/a/report.h", REQUESTER_HEAD + "void send(const std::shared_ptr<HardwareRequester>&);\n}\n",
     "tessaryn/a/report.h:5: a host can reach "
     "`void send(const std::shared_ptr<HardwareRequester>&)`"),
    ("a public struct holding a requester",
     "tessaryn/a/report.h", REQUESTER_HEAD + "class Updater {\n public:\n  struct Needs {\n"
     "    std::shared_ptr<HardwareRequester> requester;\n  };\n};\n}\n",
     "tessaryn/a/report.h:8: a host can reach `std::shared_ptr<HardwareRequester> requester`"),
]
# Passes: the umbrella includes many headers, a private seam, a call inside a body, the link's
# vocabulary.
ALLOWED = [
    ("a private ...ForTesting member and a call of one",
     "tessaryn/a/seam.h", "#pragma once\nclass Seam {\n public:\n  void go() { resetForTesting(); }\n"
     "  /// Not resetForTesting().\n\n private:\n  friend class SeamAccess;\n"
     "  void resetForTesting() {}\n};\n"),
    ("the link's vocabulary", "tessaryn/link/bytes.h", "#pragma once\nusing Byte = unsigned char;\n"),
    ("a requester named, held and taken privately",
     "tessaryn/a/report.h", REQUESTER_HEAD + "class Report {\n public:\n  Report();\n\n"
     " private:\n  friend class RequesterAccess;\n"
     "  explicit Report(std::shared_ptr<HardwareRequester> requester);\n"
     "  struct Needs {\n    std::shared_ptr<HardwareRequester> requester;\n  };\n"
     "  std::shared_ptr<HardwareRequester> requester_;\n};\n}\n"),
]


class Family(unittest.TestCase):
    def tree(self, path, text):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        write(root, "cmake/public-headers.txt", LIST + path + "\n")
        write(root, "tessaryn/tessaryn.h", '#pragma once\n#include "tessaryn/a/api.h"\n'
              '#include "tessaryn/version.h"\n')
        write(root, "tessaryn/a/api.h", "#pragma once\n")
        write(root, "tessaryn/version.h.in", "#pragma once\n")
        write(root, path, text)
        return root

    def installed(self, path, text):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        write(root, "cmake/public-headers.txt", LIST + path + "\n")
        include = os.path.join(root, "include")
        write(include, "tessaryn/tessaryn.h", "#pragma once\n#include <tessaryn/a/api.h>\n"
              "#include <tessaryn/version.h>\n")
        write(include, "tessaryn/a/api.h", "#pragma once\n")
        write(include, "tessaryn/version.h", "#pragma once\n")
        write(include, path, text)
        return root, include

    def test_plants_fail_on_the_tree_and_installed(self):
        for name, path, text, expected in PLANTS:
            with self.subTest(name, form="tree"):
                code, output = run(self.tree(path, text))
                self.assertEqual(code, 1, output)
                self.assertIn(expected, output)
            with self.subTest(name, form="installed"):
                root, include = self.installed(path, text)
                code, output = run("--installed", include, "--cxx", CXX, "--jobs", "2", root)
                self.assertEqual(code, 1, output)
                self.assertIn(expected, output)

    def test_what_a_family_may_hold(self):
        for name, path, text in ALLOWED:
            with self.subTest(name):
                root, include = self.installed(path, text)
                code, output = run("--installed", include, "--cxx", CXX, "--jobs", "2", root)
                self.assertEqual(code, 0, output)


if __name__ == "__main__":
    unittest.main()
