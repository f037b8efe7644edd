#!/usr/bin/env python3
"""What the two-core shares of scripts/check-gcc and scripts/check-tsan count as changed and what
they check for it: every commit since the last one checked, a header through the compiler runs
that include it, a generated file through what it is made from, and everything where a clone
cannot tell."""
import importlib.machinery
import json
import os
import shutil
import subprocess
import sys
import tempfile
import types
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
AREAS = ["platform", "link", "crr", "e2e", "case_sim", "org_sim"]


def git(folder, *args):
    return subprocess.run(["git", "-C", folder, *args], check=True, capture_output=True,
                          text=True).stdout.strip()


def commit(folder, path, text, message):
    full = os.path.join(folder, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as out:
        out.write(text)
    git(folder, "add", "-A")
    git(folder, "commit", "-qm", message)
    return git(folder, "rev-parse", "HEAD")


class ChangedFiles(unittest.TestCase):
    """scripts/changed-files in clones of a small repository: main with one commit, a branch two
    commits on (a header, then a source)."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        os.environ.pop("TESSARYN_CHECKED_COMMIT", None)
        self.origin = os.path.join(self.tmp, "origin")
        os.makedirs(self.origin)
        git(self.origin, "init", "-q", "-b", "main")
        git(self.origin, "config", "user.email", "ci@example.invalid")
        git(self.origin, "config", "user.name", "ci")
        commit(self.origin, "scripts/.keep", "", "base")
        os.makedirs(os.path.join(self.origin, "scripts"), exist_ok=True)
        shutil.copy(os.path.join(ROOT, "scripts", "changed-files"), os.path.join(self.origin, "scripts"))
        git(self.origin, "add", "-A")
        git(self.origin, "commit", "-qm", "the script")
        git(self.origin, "checkout", "-q", "-b", "work")
        self.first = commit(self.origin, "lib/queue.h", "int a;\n", "a header")
        self.second = commit(self.origin, "lib/queue.cpp", "int b;\n", "a source")
        git(self.origin, "checkout", "-q", "main")

    def clone(self, *args, branch="work"):
        target = os.path.join(self.tmp, "clone%d" % len(os.listdir(self.tmp)))
        subprocess.run(["git", "clone", "-q", *args, "-b", branch, "file://" + self.origin, target],
                       check=True, capture_output=True)
        git(target, "config", "user.email", "ci@example.invalid")
        git(target, "config", "user.name", "ci")
        return target

    def changed(self, clone, *args, env=None):
        done = subprocess.run([os.path.join(clone, "scripts", "changed-files"), *args], capture_output=True,
                              text=True, env={**os.environ, **(env or {})})
        return done.returncode, done.stdout.split(), done.stderr

    def test_a_branch_counts_every_commit_since_it_left_its_base(self):
        clone = self.clone()
        self.assertEqual(self.changed(clone), (0, ["lib/queue.cpp", "lib/queue.h"], ""))

    def test_the_last_commit_checked_bounds_what_counts(self):
        clone = self.clone()
        record = os.path.join(self.tmp, "checked-commit")
        with open(record, "w", encoding="utf-8") as out:
            out.write(self.first + "\n")
        self.assertEqual(self.changed(clone, record)[:2], (0, ["lib/queue.cpp"]))
        self.assertEqual(self.changed(clone, env={"TESSARYN_CHECKED_COMMIT": self.second})[:2], (0, []))
        # The commit compared with, for scripts/check-gcc to configure: the same one, whichever
        # way it is named.
        self.assertEqual(self.changed(clone, "--base", record)[:2], (0, [self.first]))
        self.assertEqual(self.changed(clone, "--base", env={"TESSARYN_CHECKED_COMMIT": "HEAD~1"})[:2],
                         (0, [self.first]))
        self.assertEqual(self.changed(self.clone(), "--base")[:2], (0, [git(self.origin, "rev-parse", "main")]))
        # Uncommitted and untracked files count too.
        with open(os.path.join(clone, "lib", "queue.h"), "a", encoding="utf-8") as out:
            out.write("int c;\n")
        commit_less = os.path.join(clone, "lib", "new.h")
        open(commit_less, "w", encoding="utf-8").close()
        self.assertEqual(self.changed(clone, env={"TESSARYN_CHECKED_COMMIT": self.second})[:2],
                         (0, ["lib/new.h", "lib/queue.h"]))

    def test_a_pass_records_head_only_from_a_clean_tree(self):
        clone = self.clone()
        record = os.path.join(self.tmp, "checked-commit")
        self.changed(clone, "--record", record)
        with open(record, encoding="utf-8") as text:
            self.assertEqual(text.read().strip(), self.second)
        os.remove(record)
        with open(os.path.join(clone, "lib", "queue.h"), "a", encoding="utf-8") as out:
            out.write("int c;\n")
        self.changed(clone, "--record", record)
        self.assertFalse(os.path.exists(record))

    def test_a_clone_that_cannot_tell_counts_everything(self):
        cases = {
            "a shallow clone": (self.clone("--depth", "1"), {}),
            "the base branch itself, nothing recorded": (self.clone(branch="main"), {}),
            "a checked commit not in the history": (self.clone(), {"TESSARYN_CHECKED_COMMIT": "0" * 40}),
        }
        for what, (clone, env) in cases.items():
            for args in ([], ["--base"]):
                status, files, why = self.changed(clone, *args, env=env)
                self.assertEqual((status, files), (3, []), what)
                self.assertIn("everything counts as changed", why, what)


class CommittedCheckedCommit(unittest.TestCase):
    """.ci/checked-commit, which scripts/test reads for the last commit CI passed: one that is not
    in the history would make every clean clone's two-core run check everything, past its time."""

    def test_it_names_a_commit_of_this_history(self):
        try:
            shallow = git(ROOT, "rev-parse", "--is-shallow-repository")
        except (subprocess.CalledProcessError, FileNotFoundError):
            self.skipTest("not a git clone")
        if shallow != "false":
            self.skipTest("a shallow clone holds too little history to tell")
        with open(os.path.join(ROOT, ".ci", "checked-commit"), encoding="utf-8") as text:
            checked = text.read().strip()
        self.assertRegex(checked, r"^[0-9a-f]{40}$")
        done = subprocess.run(["git", "-C", ROOT, "merge-base", "--is-ancestor", checked, "HEAD"],
                              capture_output=True, check=False)
        self.assertEqual(done.returncode, 0, "%s is not in HEAD's history" % checked)


class OptimisedRuns(unittest.TestCase):
    """scripts/gcc-runs on four compiler runs, three of which include a fault only g++'s
    optimiser reports (-Wrestrict): one through a header, one through a header the build
    generates from a template, and one a source the build generates from a folder of files. The
    day's share (1 of 4) holds only the fourth, b.cpp, which has no fault."""

    FAULT = "#include <cstring>\ninline void shift(char* t) { std::memcpy(t + 1, t, 8); }\n"

    def setUp(self):
        if not shutil.which("g++"):
            self.skipTest("no g++")
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.build = os.path.join(self.tmp, "build")
        use = '\nchar buffer[16] = "abc";\nvoid go() { shift(buffer); }\n'
        self.files = {
            "shift.h": self.FAULT,
            "a.cpp": '#include "shift.h"' + use,
            "b.cpp": "int other() { return 1; }\n",
            "c.cpp": '#include "gen/version.h"' + use,
            "version.h.in": self.FAULT,
            "res/picture.txt": "bytes\n",
            # What the build made of version.h.in and of res/.
            "build/gen/version.h": self.FAULT,
            "build/resources.cpp": self.FAULT + use,
        }
        for name, text in self.files.items():
            self.write(name, text)
        self.commands = os.path.join(self.build, "compile_commands.json")
        self.sources = ["a.cpp", "b.cpp", "c.cpp", "build/resources.cpp"]
        self.write_commands()
        self.generated = os.path.join(self.build, "generated-files.json")
        self.map = {os.path.join(self.build, "gen", "version.h"): [os.path.join(self.tmp, "version.h.in")],
                    os.path.join(self.build, "resources.cpp"): [os.path.join(self.tmp, "res") + "/"]}
        self.write_map()

    def write(self, name, text):
        path = os.path.join(self.tmp, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)

    def write_commands(self):
        with open(self.commands, "w", encoding="utf-8") as out:
            json.dump([{"directory": self.build, "file": os.path.join(self.tmp, name),
                        "command": "g++ -std=c++20 -O3 -Wall -Werror -I%s -I%s -MD -MF x.d -o x.o -c %s"
                                   % (self.tmp, self.build, os.path.join(self.tmp, name))}
                       for name in self.sources], out)

    def write_map(self):
        with open(self.generated, "w", encoding="utf-8") as out:
            json.dump(self.map, out)

    def runs(self, changed, syntax_folders=()):
        argument = "-"
        if changed is not None:
            argument = os.path.join(self.tmp, "changed")
            with open(argument, "w", encoding="utf-8") as out:
                out.write("".join(os.path.join(self.tmp, name) + "\n" for name in changed))
        # Sorted by name, share 1 of 4 holds b.cpp alone: the others are compiled optimised only
        # when they reach a change.
        done = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "gcc-runs"), self.commands,
                               self.generated, "2", "4", "1", argument, *syntax_folders],
                              capture_output=True, text=True)
        return done.returncode, done.stdout

    def test_a_change_compiles_the_runs_that_reach_it_optimised(self):
        # (what changed, the runs that reach it, named from the build folder)
        cases = [
            (["shift.h"], "../a.cpp"),
            # the dependencies name the generated header, not its template
            (["version.h.in"], "../c.cpp"),
            # a file of the folder the source is generated from, even a new or removed one
            (["res/picture.txt"], "resources.cpp"),
            (["res/gone.png"], "resources.cpp"),
        ]
        for changed, reached in cases:
            status, output = self.runs(changed)
            self.assertEqual(status, 1, "%s: %s" % (changed, output))
            self.assertIn("-Werror=restrict", output, changed)
            self.assertIn("the 1 runs that reach the 1 changed files (2 of 4 compiler runs): %s" % reached,
                          output, changed)

    def test_runs_reaching_no_change_are_checked_for_syntax_only(self):
        status, output = self.runs(["b.cpp"])
        self.assertEqual(status, 0, output)
        self.assertIn("the 0 runs that reach the 1 changed files (1 of 4 compiler runs)", output)

    def test_everything_is_compiled_optimised_when_nothing_can_tell_what_changed(self):
        status, output = self.runs(None)
        self.assertEqual(status, 1, output)
        self.assertIn("-Werror=restrict", output)
        self.assertIn("resources.cpp", output)
        self.assertIn("all 4 compiler runs optimised", output)

    def test_the_tests_are_checked_for_syntax_whatever_changed(self):
        # A test with a warning g++ gives before optimising fails the pass; one whose only fault
        # is the optimiser's is not compiled optimised, even when nothing can tell what changed.
        self.write("tests/else.cpp", "void f(bool a, bool b, int& n) {\n  if (a)\n    if (b) n = 1;\n"
                   "  else n = 2;\n}\n")
        self.write("tests/restrict.cpp", '#include "shift.h"\nchar t[16] = "abc";\nvoid g() { shift(t); }\n')
        self.sources += ["tests/restrict.cpp"]
        self.write_commands()
        for changed in (None, ["b.cpp"], ["shift.h"]):
            status, output = self.runs(changed, [os.path.join(self.tmp, "tests")])
            self.assertIn("1 runs of the tests and examples for their syntax", output)
            self.assertNotIn("tests/restrict.cpp (", output, changed)
        status, output = self.runs(["b.cpp"], [os.path.join(self.tmp, "tests")])
        self.assertEqual(status, 0, output)
        self.sources += ["tests/else.cpp"]
        self.write_commands()
        status, output = self.runs(["b.cpp"], [os.path.join(self.tmp, "tests")])
        self.assertEqual(status, 1, output)
        self.assertIn("-Werror=dangling-else", output)
        self.assertIn("2 runs of the tests and examples for their syntax", output)

    def test_a_generated_file_is_never_left_unchecked(self):
        # A generated source not made yet.
        os.remove(os.path.join(self.build, "resources.cpp"))
        status, output = self.runs(["b.cpp"])
        self.assertEqual(status, 1, output)
        self.assertIn("sources not generated, so they would go unchecked: %s"
                      % os.path.join(self.build, "resources.cpp"), output)
        self.write("build/resources.cpp", self.files["build/resources.cpp"])
        # A generated header the map does not name: a change to what it is made from would reach
        # no run.
        del self.map[os.path.join(self.build, "gen", "version.h")]
        self.write_map()
        status, output = self.runs(["b.cpp"])
        self.assertEqual(status, 1, output)
        self.assertIn("does not map to what they are made from (cmake/generated_files.cmake): %s"
                      % os.path.join(self.build, "gen", "version.h"), output)


class ThreadSanitizerAreas(unittest.TestCase):
    """scripts/tsan-areas on this tree: the areas whose tests reach a change, wherever the tests
    live."""

    @classmethod
    def setUpClass(cls):
        loader = importlib.machinery.SourceFileLoader("tsan_areas", os.path.join(ROOT, "scripts", "tsan-areas"))
        cls.script = types.ModuleType(loader.name)
        loader.exec_module(cls.script)
        cls.folder = os.getcwd()
        os.chdir(ROOT)
        cls.graph = cls.script.include_graph()

    @classmethod
    def tearDownClass(cls):
        os.chdir(cls.folder)

    def areas(self, *changed):
        return self.script.reached_areas(list(changed), AREAS, self.graph)

    def test_a_change_reaches_the_areas_whose_tests_run_it(self):
        cases = [
            # tested from other folders than their own
            ("tessaryn/platform/mqtt/mqtt_client.cpp", {"crr", "e2e"}, {"platform", "org_sim"}),
            ("tessaryn/offline/tessaryn_offline_manager.cpp", {"e2e"}, {"platform", "org_sim"}),
            # a header alone, used by every run loop
            ("tessaryn/platform/detail/run_loop_stop_wait.h", {"platform", "link", "e2e"}, set()),
            # a test of one area, even a new one
            ("tests/crr/not_yet_written_test.cpp", {"crr"}, {"e2e", "platform"}),
        ]
        for path, reached, not_reached in cases:
            areas = set(self.areas(path))
            self.assertLessEqual(reached, areas, path)
            self.assertFalse(not_reached & areas, path)

    def test_what_every_test_depends_on_reaches_every_area_and_the_docs_none(self):
        for path in ("tests/tsan.supp", "tessaryn/CMakeLists.txt", "tools/org_sim/main.cpp",
                     "tessaryn/offline/removed_file.cpp"):
            self.assertEqual(self.areas(path), AREAS, path)
        self.assertEqual(self.areas("docs/ci.md", "bench/dispatch_bench.cpp"), [])


if __name__ == "__main__":
    unittest.main()
