#!/usr/bin/env python3
"""scripts/check-build-version on a throwaway repository of this tree's files: a release commit
and a commit after it. With the tree's own cmake/build_version.cmake every copy says what it
is, and the check passes; with a stand-in that has the faults it was written for (an archive
passing for the release, the release's own commit naming its hash when fetched without
history) it fails, naming those two copies and only them. scripts/test runs the check on this
repository."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check-build-version")
ENV = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.com",
           GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.com")
INTRO = "# Changelog\n\n## Unreleased\n\n"
RELEASE = "## 9.1.0 - 2026-12-17\n\n- A release.\n"

# Says the release wherever there is no .git, and the commit's hash in every clone.
STAND_IN = r'''
set(v "${VERSION}")
if(EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=7 HEAD
                  OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(v "${VERSION}+g${head}")
endif()
file(WRITE "${OUTPUT}" "#define TESSARYN_BUILD_VERSION \"${v}\"\n")
set(TESSARYN_BUILD_VERSION "${v}")
configure_file("${PC_IN}" "${PC_OUT}" @ONLY)
file(WRITE "${CONFIG_VERSION_OUT}" "if(NOT \"${v}\" STREQUAL \"${VERSION}\")\nendif()\n")
'''


def git(folder, *args):
    return subprocess.run(["git", "-C", folder, *args], check=True, capture_output=True, text=True,
                          env=ENV).stdout.strip()


def tree_files():
    listed = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], capture_output=True, text=True)
    if listed.returncode != 0:
        return None
    return [name for name in listed.stdout.split("\0") if name and os.path.isfile(os.path.join(ROOT, name))]


class Copies(unittest.TestCase):
    def repository(self, version_script=None):
        """This tree's files released as 9.1.0, and a commit after the release naming it."""
        files = tree_files()
        if files is None:
            self.skipTest("this tree is no clone: its files cannot be listed")
        repo = tempfile.mkdtemp(prefix="tessaryn-copies-repo.")
        self.addCleanup(shutil.rmtree, repo)
        for name in files:
            os.makedirs(os.path.join(repo, os.path.dirname(name)), exist_ok=True)
            shutil.copy2(os.path.join(ROOT, name), os.path.join(repo, name))
        with open(os.path.join(repo, "CMakeLists.txt")) as text:
            cmake = text.read()
        with open(os.path.join(repo, "CMakeLists.txt"), "w") as out:
            out.write(re.sub(r"(project\(\s*Tessaryn\s+VERSION\s+)\d+\.\d+\.\d+", r"\g<1>9.1.0", cmake, 1))
        if version_script:
            with open(os.path.join(repo, "cmake", "build_version.cmake"), "w") as out:
                out.write(version_script)
        with open(os.path.join(repo, "CHANGELOG.md"), "w") as out:
            out.write(INTRO + RELEASE)
        git(repo, "init", "-q")
        git(repo, "add", "-A")
        git(repo, "commit", "-q", "-m", "Release 9.1.0")
        release = git(repo, "rev-parse", "HEAD")
        with open(os.path.join(repo, "CHANGELOG.md"), "w") as out:
            out.write(INTRO + "- A change.\n\n" + RELEASE.replace("\n\n", "\n\nCommit: `%s`\n\n" % release, 1))
        git(repo, "commit", "-q", "-am", "A change after the release")
        return repo

    def check(self, repo):
        done = subprocess.run([sys.executable, SCRIPT, repo], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr

    def test_every_copy_says_what_it_is(self):
        repo = self.repository()
        head = git(repo, "rev-parse", "--short=7", "HEAD")
        code, said = self.check(repo)
        self.assertEqual(code, 0, said)
        for line in ("a git archive of HEAD says 9.1.0+g" + head,
                     "a shallow clone of HEAD says 9.1.0+g" + head,
                     "a shallow fetch of release 9.1.0 says 9.1.0\n"):
            self.assertIn(line, said)

    def test_a_copy_that_says_what_it_is_not_fails(self):
        repo = self.repository(STAND_IN)
        code, said = self.check(repo)
        self.assertEqual(code, 1, said)
        self.assertRegex(said, r"a git archive of HEAD \(commit [0-9a-f]+\) says --version 9\.1\.0; "
                               r"it is 9\.1\.0\+g")
        self.assertRegex(said, r"a shallow fetch of release 9\.1\.0 \(commit [0-9a-f]+\) says --version "
                               r"9\.1\.0\+g[0-9a-f]+; it is 9\.1\.0\n")
        self.assertNotIn("a shallow clone of HEAD (commit", said)


if __name__ == "__main__":
    unittest.main()
