#!/usr/bin/env python3
"""scripts/check-exports on small installed packages: one whose library exports exactly what
its header declares passes; a declared function left unexported, an exported asio symbol, an
exported internal no header declares, a standard-library template copy or the type information
of a function type that merely name the project's types, and an export mark outside the
installed headers each fail, named. The project's version script keeps the last two in."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check-exports")
EXPORTS_MAP = os.path.join(ROOT, "cmake", "exports.map")
CXX = os.environ.get("CXX") or shutil.which("clang++") or "c++"

HEADER = """#pragma once
#include <typeinfo>
#define TESSARYN_EXPORT __attribute__((visibility("default")))
namespace tessaryn {
class TESSARYN_EXPORT Reader {
 public:
  explicit Reader(int first);
  int next();
  int peek() const { return at_; }
 private:
  void rewind();
  int at_;
};
TESSARYN_EXPORT int sum(int a, int b);
inline int twice(int a) { return sum(a, a); }
%s
}  // namespace tessaryn
"""

LIBRARY = """#include "tessaryn/api.h"
namespace tessaryn {
Reader::Reader(int first) : at_(first) {}
int Reader::next() { return at_++; }
void Reader::rewind() { at_ = 0; }
int sum(int a, int b) { return a + b; }
int unexported(int a) { return a; }
%s
}  // namespace tessaryn
%s
"""

LIST = "tessaryn/api.h\n"

# Copies the library may leave visible whose demangled names start with "tessaryn::": a function
# template of the standard library returning one of the project's types, and the type information
# of a function type returning one (as std::function's target_type makes).
STANDARD_TEMPLATE_COPY = """namespace std {
template <class T> __attribute__((visibility("default"))) T* keep_first(T* first) { return first; }
template tessaryn::Reader* keep_first<tessaryn::Reader>(tessaryn::Reader*);
}"""
FUNCTION_TYPE_INFO = """#include <typeinfo>
namespace tessaryn {
__attribute__((visibility("default"))) const std::type_info& signature() { return typeid(Reader(int)); }
}"""


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as out:
        out.write(text)


class Package(unittest.TestCase):
    def check(self, declared="", defined="", outside="", source=None, version_script=False):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        write(root, "prefix/include/tessaryn/api.h", HEADER % declared)
        write(root, "library.cpp", LIBRARY % (defined, outside))
        os.makedirs(os.path.join(root, "prefix", "lib"))
        subprocess.run([CXX, "-std=c++20", "-shared", "-fPIC", "-fvisibility=hidden",
                        "-fvisibility-inlines-hidden", "-I", os.path.join(root, "prefix", "include"),
                        "-o", os.path.join(root, "prefix", "lib", "libtessaryn.so"),
                        os.path.join(root, "library.cpp"),
                        *([f"-Wl,--version-script={EXPORTS_MAP}"] if version_script else [])],
                       check=True)
        arguments = ["--include", os.path.join(root, "prefix", "include"),
                     "--libraries", os.path.join(root, "prefix", "lib"), "--cxx", CXX]
        if source is not None:
            write(root, "source/cmake/public-headers.txt", LIST)
            write(root, "source/tessaryn/api.h", HEADER % "")
            for path, text in source.items():
                write(root, os.path.join("source", path), text)
            arguments += ["--source", os.path.join(root, "source")]
        done = subprocess.run([sys.executable, SCRIPT, *arguments], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr

    def test_a_library_exporting_what_its_header_declares_passes(self):
        code, output = self.check(source={"tessaryn/detail/internal.h": "int helper();\n"})
        self.assertEqual(code, 0, output)
        self.assertIn("a host takes all 3 functions", output)

    def test_each_breach_fails_named(self):
        cases = [
            ("a declared function left unexported", {"declared": "int unexported(int a);"},
             ["not exported", "tessaryn::unexported(int)"]),
            ("an exported asio symbol",
             {"outside": 'namespace asio::detail { __attribute__((visibility("default"))) '
                         "int top_ = 0; }"},
             ["not the project's", "asio::detail::top_"]),
            ("an exported internal no header declares",
             {"defined": '__attribute__((visibility("default"))) int internalHelper() { return 1; }'},
             ["declared in no installed header", "tessaryn::internalHelper()"]),
            ("a standard-library template copy", {"outside": STANDARD_TEMPLATE_COPY},
             ["not the project's", "tessaryn::Reader* std::keep_first<tessaryn::Reader>"]),
            ("the type information of a function type",
             {"declared": "TESSARYN_EXPORT const std::type_info& signature();",
              "outside": FUNCTION_TYPE_INFO},
             ["not the project's", "typeinfo for tessaryn::Reader (int)"]),
            ("an export mark outside the installed headers",
             {"source": {"tessaryn/detail/internal.h": "TESSARYN_EXPORT int helper();\n"}},
             ["export marks outside the installed headers", "tessaryn/detail/internal.h"]),
        ]
        for name, arguments, expected in cases:
            with self.subTest(name):
                code, output = self.check(**arguments)
                self.assertEqual(code, 1, output)
                for text in expected:
                    self.assertIn(text, output)

    def test_the_version_script_keeps_the_copies_in(self):
        code, output = self.check(declared="TESSARYN_EXPORT const std::type_info& signature();",
                                  outside=STANDARD_TEMPLATE_COPY + "\n" + FUNCTION_TYPE_INFO,
                                  version_script=True)
        self.assertEqual(code, 0, output)
        self.assertIn("a host takes all 4 functions", output)


if __name__ == "__main__":
    unittest.main()
