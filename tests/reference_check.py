#!/usr/bin/env python3
"""The API reference's check (the docs target: doxygen with the build's Doxyfile, then
scripts/check-reference): a public member without a /// comment fails it, naming the member;
so does a class whose index entry has no brief (none, the name restated, a thread-safety note
first); the same header documented passes; private members and detail namespaces are neither
reported nor put in the reference.

    reference_check.py DOXYGEN DOXYFILE
"""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
CHECK = os.path.join(ROOT, "scripts", "check-reference")
DOXYGEN, DOXYFILE = sys.argv[1], sys.argv[2]

HEADER = """/// @file
/// A host-facing header.
#pragma once
#include "tessaryn/platform/export.h"
namespace tessaryn {
/// Reads the case's lid.
class TESSARYN_EXPORT LidReport {
 public:
  /// Whether the lid is open; any thread.
  bool isOpen() const;
%s
 private:
  void refresh();
  int state_ = 0;
};
namespace detail {
class LidDecoder {
 public:
  int decode(int raw);
};
}  // namespace detail
}  // namespace tessaryn
"""


def make_reference(header_text):
    """Runs the reference over one header, as the docs target does; gives the check's exit code,
    its output and the HTML folder's file names."""
    work = tempfile.mkdtemp(prefix="tessaryn-reference-")
    header = os.path.join(work, "tessaryn", "lid_report.h")
    os.makedirs(os.path.dirname(header))
    with open(header, "w", encoding="utf-8") as f:
        f.write(header_text)
    doxyfile = os.path.join(work, "Doxyfile")
    with open(DOXYFILE, encoding="utf-8") as f:
        config = f.read()
    # The build's settings, with this header in place of the family (later lines win).
    config += f"\nINPUT = {header}\nOUTPUT_DIRECTORY = {work}/out\nUSE_MDFILE_AS_MAINPAGE =\n"
    config += f"WARN_LOGFILE = {work}/warnings.log\n"
    with open(doxyfile, "w", encoding="utf-8") as f:
        f.write(config)
    os.makedirs(os.path.join(work, "out"))
    subprocess.run([DOXYGEN, doxyfile], cwd=work, check=True, capture_output=True)
    done = subprocess.run([sys.executable, CHECK, os.path.join(work, "warnings.log"),
                           os.path.join(work, "out", "api")],
                          capture_output=True, text=True)
    pages = []
    for folder, _, files in os.walk(os.path.join(work, "out")):
        pages.extend(files)
    return done.returncode, done.stdout + done.stderr, pages


class ReferenceCheck(unittest.TestCase):
    def test_documented_header_passes_without_private_or_detail_members(self):
        code, output, pages = make_reference(HEADER % "")
        self.assertEqual(code, 0, output)
        self.assertIn("classtessaryn_1_1LidReport.html", pages)
        self.assertFalse([p for p in pages if "detail" in p], pages)

    def test_undocumented_public_member_fails_naming_it(self):
        code, output, _ = make_reference(HEADER % "  void close();")
        self.assertEqual(code, 1, output)
        self.assertIn("tessaryn/lid_report.h: Member close() (function) of class "
                      "tessaryn::LidReport", output)
        self.assertNotIn("refresh", output)
        self.assertNotIn("decode", output)

    def test_undocumented_class_fails(self):
        code, output, _ = make_reference(HEADER.replace("/// Reads the case's lid.\n", ""))
        self.assertEqual(code, 1, output)
        self.assertIn("Compound tessaryn::LidReport", output)

    def test_broken_documentation_command_fails(self):
        code, output, _ = make_reference(HEADER % "  /// Closes it; see @ref NoSuchThing.\n  void close();")
        self.assertEqual(code, 1, output)
        self.assertIn("NoSuchThing", output)

    def test_class_without_a_brief_fails_naming_it(self):
        comment = "/// Reads the case's lid.\n"
        for planted in ("/// @details Reads the case's lid; any thread.\n",
                        "/// The lid report.\n",
                        "/// The LidReport class. Reads the case's lid.\n",
                        "/// Thread safety: any thread. Reads the case's lid.\n"):
            with self.subTest(planted=planted):
                code, output, _ = make_reference(HEADER.replace(comment, planted))
                self.assertEqual(code, 1, output)
                self.assertIn("class index: tessaryn::LidReport: ", output)
                self.assertIn("1 class index entries without a brief", output)

    def test_brief_that_names_more_than_the_class_passes(self):
        code, output, _ = make_reference(HEADER.replace(
            "/// Reads the case's lid.\n",
            "/// The lid report: whether the case's lid is open. Thread safety: any thread.\n"))
        self.assertEqual(code, 0, output)

    def test_missing_log_or_index_is_an_error(self):
        for arguments in (["/nonexistent/warnings.log", "/nonexistent/api"],
                          [os.devnull, "/nonexistent/api"]):
            with self.subTest(arguments=arguments):
                done = subprocess.run([sys.executable, CHECK, *arguments],
                                      capture_output=True, text=True)
                self.assertEqual(done.returncode, 2, done.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
