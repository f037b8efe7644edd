#!/usr/bin/env python3
"""What the two-core shares of scripts/check-gcc and scripts/check-tsan count as changed and what
they check for it: every commit since the last one checked, a header through the compiler runs
that include it, a generated file through what it is made from, and everything where a clone
cannot tell."""
import importlib.machinery
import json
import os
import re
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


def placed(name, source, build):
    """Where a fixture's file lies in a tree, build/ naming the tree's build folder."""
    if name.startswith("build/"):
        return os.path.join(build, name[len("build/"):])
    return os.path.join(source, name)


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

    def test_the_share_record_covers_every_share_the_passes_use(self):
        # The counts the scripts use on fewer than four jobs, each share once, each commit named
        # one CI passed: .ci/checked-commit or one before it.
        with open(os.path.join(ROOT, "scripts", "test"), encoding="utf-8") as text:
            tsan = int(re.search(r"tsan_shares=\$\{TESSARYN_TSAN_SHARES:-(\d+)\}", text.read()).group(1))
        with open(os.path.join(ROOT, "scripts", "check-gcc"), encoding="utf-8") as text:
            gcc = int(re.search(r"shares=\$\{TESSARYN_GCC_SHARES:-(\d+)\}", text.read()).group(1))
        with open(os.path.join(ROOT, "scripts", "check-package"), encoding="utf-8") as text:
            package = int(re.search(r"ci-shares pick package (\d+)", text.read()).group(1))
        with open(os.path.join(ROOT, ".ci", "checked-shares"), encoding="utf-8") as text:
            entries = load_script("ci-shares").parse(text.read())
        self.assertEqual(sorted((name, share, count) for name, share, count, _ in entries),
                         sorted((name, share, count) for name, count in
                                (("tsan", tsan), ("gcc", gcc), ("package", package)) for share in range(count)))
        with open(os.path.join(ROOT, ".ci", "checked-commit"), encoding="utf-8") as text:
            checked = text.read().strip()
        try:
            shallow = git(ROOT, "rev-parse", "--is-shallow-repository")
        except (subprocess.CalledProcessError, FileNotFoundError):
            return
        if shallow != "false":
            return
        for *_, named in entries:
            if named:
                done = subprocess.run(["git", "-C", ROOT, "merge-base", "--is-ancestor", named, checked],
                                      capture_output=True, check=False)
                self.assertEqual(done.returncode, 0, "%s is not .ci/checked-commit or before it" % named)


class ShareRecord(unittest.TestCase):
    """scripts/ci-shares in a small repository whose CI runs are played out: each run picks the
    shares its commit's record names as checked least recently, and as CI cannot commit, the
    session records a passed run in a later commit (.ci/checked-commit and .ci/checked-shares)."""

    COUNTS = {"tsan": 2, "gcc": 4}

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.repo = self.tmp
        git(self.repo, "init", "-q", "-b", "main")
        git(self.repo, "config", "user.email", "ci@example.invalid")
        git(self.repo, "config", "user.name", "ci")
        os.makedirs(os.path.join(self.repo, "scripts"))
        shutil.copy(os.path.join(ROOT, "scripts", "ci-shares"), os.path.join(self.repo, "scripts"))
        self.base = commit(self.repo, ".ci/checked-shares", "".join(
            "%s %d/%d -\n" % (name, share, count) for name, count in self.COUNTS.items()
            for share in range(count)), "the record")
        self.changes = 0

    def script(self, *args):
        done = subprocess.run([os.path.join(self.repo, "scripts", "ci-shares"), *args], capture_output=True,
                              text=True, check=False)
        return done.returncode, done.stdout.strip(), done.stderr.strip()

    def picks(self):
        """The shares a run at HEAD checks."""
        return {name: int(self.script("pick", name, str(count))[1]) for name, count in self.COUNTS.items()}

    def change(self):
        """A change pushed to main, which CI runs on."""
        self.changes += 1
        return commit(self.repo, "lib/code.cpp", "int a = %d;\n" % self.changes, "a change")

    def session_records(self, passed):
        status, _, why = self.script("record", passed)
        self.assertEqual(status, 0, why)
        git(self.repo, "add", "-A")
        git(self.repo, "commit", "-qm", "CI passed " + passed)

    def test_every_share_is_checked_within_its_count_of_runs_recorded_in_turn(self):
        recorded = {name: [] for name in self.COUNTS}
        for run in range(10):
            passed = self.change()
            picks = self.picks()
            if run in (3, 4):
                # The run fails (a fault in its share): nothing is recorded, and the next run
                # checks the same share again rather than the next one.
                self.assertEqual(picks, self.picks())
                continue
            for name, share in picks.items():
                recorded[name].append(share)
            self.session_records(passed)
        for name, count in self.COUNTS.items():
            shares = recorded[name]
            for start in range(len(shares) - count + 1):
                self.assertEqual(sorted(shares[start:start + count]), list(range(count)), (name, shares))

    def test_a_run_that_started_before_the_last_record_delays_but_skips_no_share(self):
        first = self.change()
        second = self.change()  # its run starts before the session records the first one's
        self.assertEqual(self.picks(), {"tsan": 0, "gcc": 0})
        self.session_records(first)
        self.session_records(second)
        # Share 0 was checked twice; share 1 is next, then the gcc shares no run has checked yet.
        self.assertEqual(self.picks(), {"tsan": 1, "gcc": 1})
        with open(os.path.join(self.repo, ".ci", "checked-shares"), encoding="utf-8") as text:
            lines = [line for line in text.read().splitlines() if line and not line.startswith("#")]
        self.assertEqual(lines[-2:], ["gcc 0/4 " + second, "tsan 0/2 " + second])
        with open(os.path.join(self.repo, ".ci", "checked-commit"), encoding="utf-8") as text:
            self.assertEqual(text.read().strip(), second)

    def test_a_record_only_goes_forward(self):
        first = self.change()
        second = self.change()
        self.session_records(second)
        record = os.path.join(self.repo, ".ci", "checked-shares")
        with open(record, encoding="utf-8") as text:
            before = text.read()
        # (what is recorded, exit status, what it says)
        cases = [
            (first, 1, "does not descend from the commit last recorded"),
            ("0" * 40, 1, "is not a commit of this clone"),
            (second, 0, "is recorded already"),
        ]
        for commit_named, status, says in cases:
            done, out, why = self.script("record", commit_named)
            self.assertEqual(done, status, commit_named)
            self.assertIn(says, out + why, commit_named)
            with open(record, encoding="utf-8") as text:
                self.assertEqual(text.read(), before, commit_named)
        # A commit whose tree has no record chose its shares otherwise: nothing is counted checked.
        git(self.repo, "rm", "-q", ".ci/checked-shares")
        git(self.repo, "commit", "-qm", "no record")
        bare = git(self.repo, "rev-parse", "HEAD")
        done, out, _ = self.script("record", bare)
        self.assertEqual(done, 0)
        self.assertIn("its run's shares: none", out)

    def test_a_record_that_cannot_be_read_fails_the_pick(self):
        with open(os.path.join(self.repo, ".ci", "checked-shares"), "a", encoding="utf-8") as out:
            out.write("tsan 2/2 -\n")
        status, _, why = self.script("pick", "tsan", "2")
        self.assertEqual(status, 1)
        self.assertIn("is not PASS SHARE/SHARES COMMIT", why)


class GccShares(unittest.TestCase):
    """scripts/gcc-runs' shares: a run's share is fixed by its path, so the shares checked in turn
    go over every run even as runs come and go (by their place in the list, a new run moved the
    others to other shares, and some waited past their turn)."""

    def test_a_run_keeps_its_share_as_others_come_and_go(self):
        script = load_script("gcc-runs")
        runs = [types.SimpleNamespace(key="<source>/tessaryn/part_%d.cpp" % i) for i in range(40)]

        def shares_of(listed):
            found = {}
            for share in range(4):
                for run in script.select(listed, 4, share, set())[0]:
                    found.setdefault(run.key, []).append(share)
            return found

        before = shares_of(runs)
        self.assertEqual(sorted(before), sorted(run.key for run in runs))
        self.assertTrue(all(len(shares) == 1 for shares in before.values()))
        self.assertEqual({shares[0] for shares in before.values()}, set(range(4)))
        added = [types.SimpleNamespace(key="<source>/tessaryn/aaa_new.cpp")] + runs[2:]
        after = shares_of(added)
        self.assertEqual({key: after[key] for key in before if key in after},
                         {key: before[key] for key in before if key in after})


class OptimisedRuns(unittest.TestCase):
    """scripts/gcc-runs on four compiler runs, three of which include a fault only g++'s
    optimiser reports (-Wrestrict): one through a header, one through a header the build
    generates from a template, and one a source the build generates from a folder of files. The
    share checked (SHARE of 4, fixed by the runs' paths) holds only the fourth, b.cpp, which has
    no fault."""

    SHARE = 3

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

    def write_commands(self, source=None, build=None, flags=None):
        """The build's compile commands or, given another tree's folders, that tree's (a flag more
        for the sources flags names)."""
        source, build, flags = source or self.tmp, build or self.build, flags or {}
        os.makedirs(build, exist_ok=True)
        with open(os.path.join(build, "compile_commands.json"), "w", encoding="utf-8") as out:
            json.dump([{"directory": build, "file": placed(name, source, build),
                        "command": "g++ -std=c++20 -O3 -Wall -Werror %s-I%s -I%s -MD -MF x.d -o x.o -c %s"
                                   % (flags.get(name, ""), source, build, placed(name, source, build))}
                       for name in self.sources], out)

    def write_map(self):
        with open(self.generated, "w", encoding="utf-8") as out:
            json.dump(self.map, out)

    def runs(self, changed, syntax_folders=(), base=()):
        argument = "-"
        if changed is not None:
            argument = os.path.join(self.tmp, "changed")
            with open(argument, "w", encoding="utf-8") as out:
                out.write("".join(os.path.join(self.tmp, name) + "\n" for name in changed))
        # Share 3 of 4 holds b.cpp alone: the others are compiled optimised only
        # when they reach a change.
        done = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "gcc-runs"), *base, self.commands,
                               self.generated, "2", "4", str(self.SHARE), argument, *syntax_folders],
                              capture_output=True, text=True, cwd=self.tmp)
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

    def test_runs_reaching_no_change_wait_for_their_share(self):
        # Their faults are the optimiser's, which only their share's turn would show, as it did
        # in the tree the changes are counted from.
        status, output = self.runs(["b.cpp"])
        self.assertEqual(status, 0, output)
        self.assertIn("the 0 runs that reach the 1 changed files (1 of 4 compiler runs)", output)
        # A header removed: reading the dependencies of the run that includes it fails the pass.
        os.remove(os.path.join(self.tmp, "shift.h"))
        status, output = self.runs(["shift.h"])
        self.assertEqual(status, 1, output)
        self.assertIn("shift.h: No such file or directory", output)

    def test_everything_is_compiled_optimised_when_nothing_can_tell_what_changed(self):
        status, output = self.runs(None)
        self.assertEqual(status, 1, output)
        self.assertIn("-Werror=restrict", output)
        self.assertIn("resources.cpp", output)
        self.assertIn("all 4 compiler runs optimised", output)

    def test_the_tests_are_checked_for_syntax_where_a_change_reaches_them(self):
        # A test with a warning g++ gives before optimising fails the pass; one whose only fault
        # is the optimiser's is not compiled optimised, even when nothing can tell what changed.
        self.write("tests/else.cpp", "void f(bool a, bool b, int& n) {\n  if (a)\n    if (b) n = 1;\n"
                   "  else n = 2;\n}\n")
        self.write("tests/overlap.cpp", '#include "shift.h"\nchar t[16] = "abc";\nvoid g() { shift(t); }\n')
        self.sources += ["tests/overlap.cpp"]
        self.write_commands()
        tests = [os.path.join(self.tmp, "tests")]
        # (what changed, how many test runs are checked)
        for changed, checked in ((None, 1), (["b.cpp"], 1), (["shift.h"], 1)):
            status, output = self.runs(changed, tests)
            self.assertIn("; %d of 1 runs of the tests and examples for their syntax" % checked, output)
            self.assertNotIn("tests/overlap.cpp (", output, changed)
        # (what changed, exit status, how many test runs are checked): the new test fails where a
        # change reaches it (its own file, new, is one) or nothing can tell; a change elsewhere
        # leaves it to its share's turn (share 3 of 4 holds overlap.cpp, not else.cpp).
        self.sources += ["tests/else.cpp"]
        self.write_commands()
        for changed, status, checked in ((["tests/else.cpp"], 1, 2), (None, 1, 2), (["b.cpp"], 0, 1)):
            done, output = self.runs(changed, tests)
            self.assertEqual(done, status, "%s: %s" % (changed, output))
            self.assertEqual("-Werror=dangling-else" in output, status == 1, changed)
            self.assertIn("%d of 2 runs of the tests and examples for their syntax" % checked, output)

    def test_a_change_to_a_cmakelists_compiles_the_runs_whose_command_it_changed(self):
        # The last checked commit's tree, configured elsewhere.
        source, build = os.path.join(self.tmp, "base", "source"), os.path.join(self.tmp, "base", "build")
        base = ["--base", source, build]
        # (what changed, how the base compiled, whether the base is given, exit status, what the
        # summary says)
        cases = [
            # no command changed, but the generated files' recipes may have: the generated source
            # and c.cpp, which includes the generated version.h
            (["tests/CMakeLists.txt"], {}, True, 1,
             "share 3 of 4, the 0 runs whose compile command changed and the 2 runs that reach the 1 "
             "changed files (3 of 4 compiler runs): resources.cpp ../c.cpp"),
            (["tests/CMakeLists.txt"], {"a.cpp": "-Wno-unused "}, True, 1,
             "the 1 runs whose compile command changed and the 2 runs that reach the 1 changed files "
             "(4 of 4 compiler runs): resources.cpp ../c.cpp; compile command changed: ../a.cpp"),
            (["tests/CMakeLists.txt"], {}, False, 1,
             "all 4 compiler runs optimised (a CMake file changed, with no base"),
            # the top-level file and an included one reach a run the same ways
            (["CMakeLists.txt"], {"a.cpp": "-O2 "}, True, 1,
             "the 1 runs whose compile command changed and the 2 runs that reach the 1 changed files "
             "(4 of 4 compiler runs): resources.cpp ../c.cpp; compile command changed: ../a.cpp"),
            (["cmake/flags.cmake"], {}, True, 1,
             "share 3 of 4, the 0 runs whose compile command changed and the 2 runs that reach the 1 "
             "changed files (3 of 4 compiler runs): resources.cpp ../c.cpp"),
            (["cmake/flags.cmake"], {}, False, 1,
             "all 4 compiler runs optimised (a CMake file changed, with no base"),
        ]
        for changed, flags, given, status, summary in cases:
            self.write_commands(source, build, flags)
            done, output = self.runs(changed, base=base if given else ())
            self.assertEqual(done, status, "%s %s: %s" % (changed, flags, output))
            self.assertIn(summary, output, (changed, flags))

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


def load_script(name):
    loader = importlib.machinery.SourceFileLoader(name.replace("-", "_"), os.path.join(ROOT, "scripts", name))
    script = types.ModuleType(loader.name)
    loader.exec_module(script)
    return script


class CompileCommandChanges(unittest.TestCase):
    """Which compiler runs a change to the CMake files reaches, told by scripts/gcc-runs from the
    compile commands of two configured trees: the current one, whose build folder's name (and
    that of a folder of headers beside it) starts with its source folder's, and the base, whose
    build folder lies inside its source folder."""

    # A build as CMake would write it: each target's flags, its unity batches (the sources each
    # includes) and its sources compiled alone; the generated source is made only by a build.
    BASE = {"core": ("-O3", {"unity_0": ["core/a.cpp", "core/b.cpp"], "unity_1": ["core/c.cpp"]}, []),
            "tool": ("-O3", {}, ["tool/main.cpp", "<build>/tool/embedded.cpp"])}

    @classmethod
    def setUpClass(cls):
        cls.script = load_script("gcc-runs")

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.generated = {"<build>/tool/embedded.cpp"}
        self.headers = os.path.join(self.tmp, "wt-headers")

    def configure(self, source, build, targets):
        entries = []
        for target, (flags, batches, alone) in targets.items():
            folder = os.path.join(build, target)
            unity = os.path.join(folder, "CMakeFiles", target + ".dir", "Unity")
            os.makedirs(unity, exist_ok=True)
            files = [os.path.join(unity, name + "_cxx.cxx") for name in batches]
            for file, included in zip(files, batches.values()):
                with open(file, "w", encoding="utf-8") as out:
                    out.write("".join('#include "%s/%s"\n' % (source, name) for name in included))
            files += [name.replace("<build>", build) if name.startswith("<build>") else os.path.join(source, name)
                      for name in alone]
            entries += [{"directory": folder, "file": file,
                         "command": '/usr/bin/g++ -DDATA=\\"%s/resources\\" -I%s -I%s/generated -I%s %s -o %s.o -c %s'
                                    % (source, source, build, self.headers, flags, os.path.basename(file), file)}
                        for file in files]
        return self.script.compile_inputs(entries, source, build, self.generated)

    def changes(self, targets):
        base_source = os.path.join(self.tmp, "base")
        base = self.configure(base_source, os.path.join(base_source, "build", "gcc"), self.BASE)
        current = self.configure(os.path.join(self.tmp, "wt"), os.path.join(self.tmp, "wt-build"), targets)
        return sorted(key for (key, _), changed in zip(current, self.script.command_changes(current, base))
                      if changed)

    def test_the_runs_whose_command_or_batch_differs_count(self):
        core_flags, core_batches, core_alone = self.BASE["core"]
        tool_flags, _, tool_alone = self.BASE["tool"]
        batch = "<build>/core/CMakeFiles/core.dir/Unity/unity_%d_cxx.cxx"
        cases = [
            ("the same build (a comment)", {}, []),
            ("a flag on one target", {"core": (core_flags + " -Wno-unused", core_batches, core_alone)},
             [batch % 0, batch % 1]),
            ("a source moved between batches",
             {"core": (core_flags, {"unity_0": ["core/a.cpp"], "unity_1": ["core/b.cpp", "core/c.cpp"]}, [])},
             [batch % 0, batch % 1]),
            ("a batch of one more source", {"core": (core_flags, {**core_batches, "unity_2": ["core/d.cpp"]}, [])},
             [batch % 2]),
            ("a run new to the build", {"tool": (tool_flags, {}, tool_alone + ["tool/extra.cpp"])},
             ["<source>/tool/extra.cpp"]),
        ]
        for what, targets, changed in cases:
            self.assertEqual(self.changes({**self.BASE, **targets}), changed, what)

    def test_a_generated_source_counts_by_its_command_alone(self):
        # Its text comes from a build, which the base is not given; a change to a CMakeLists.txt
        # counts every generated file as changed (scripts/gcc-runs).
        generated = os.path.join(self.tmp, "wt-build", "tool", "embedded.cpp")
        os.makedirs(os.path.dirname(generated))
        with open(generated, "w", encoding="utf-8") as out:
            out.write("int x;\n")
        self.assertEqual(self.changes(self.BASE), [])
        # Any other source in the build folder that the base lacks counts.
        self.generated = set()
        self.assertEqual(self.changes(self.BASE), ["<build>/tool/embedded.cpp"])

    def test_how_far_a_change_to_the_cmake_files_reaches(self):
        cases = [
            (["tessaryn/core/queue.h", "docs/ci.md"], None),
            (["tests/CMakeLists.txt", "tessaryn/core/queue.h"], "commands"),
            (["tools/case_sim/CMakeLists.txt"], "commands"),
            (["tests/CMakeLists.txt", "CMakeLists.txt"], "commands"),
            (["cmake/host_libraries.cmake"], "commands"),
            (["cmake/public-headers.txt"], "commands"),
            (["examples/hello-case/with-fetch-content.cmake"], "commands"),
        ]
        for paths, reach in cases:
            self.assertEqual(self.script.cmake_reach(paths), reach, paths)

    def test_two_real_trees_compare_as_configured(self):
        # CMake's own commands and unity batches: a flag reaches the runs of the targets it is
        # set on alone, whether from another folder, the top-level file or an included module.
        if not shutil.which("cmake") or not shutil.which("g++"):
            self.skipTest("no cmake or g++")
        project = ("cmake_minimum_required(VERSION 3.25)\nproject(T LANGUAGES CXX)\n"
                   "set(CMAKE_EXPORT_COMPILE_COMMANDS ON)\nset(CMAKE_UNITY_BUILD ON)\n"
                   "{top}add_library(core a.cpp b.cpp)\n"
                   'target_compile_definitions(core PRIVATE DATA="${{PROJECT_SOURCE_DIR}}/data")\n'
                   "add_library(tool t.cpp)\ntarget_include_directories(tool PRIVATE ${{PROJECT_BINARY_DIR}})\n"
                   "include(cmake/flags.cmake)\nadd_subdirectory(tests)\n")
        core = "<build>/CMakeFiles/core.dir/Unity/unity_0_cxx.cxx"
        tool = "<build>/CMakeFiles/tool.dir/Unity/unity_0_cxx.cxx"
        # (name, the top-level file's addition, the module, the tests' folder, what changed)
        trees = [
            ("base", "", "# flags\n", "# the tests\n", None),
            ("folder", "", "# flags\n",
             "# the tests, no warning\ntarget_compile_options(core PRIVATE -Wno-unused)\n", [core]),
            ("top", "add_compile_options(-Wshadow)\n", "# flags\n", "# the tests\n", [core, tool]),
            ("module", "", "target_compile_options(tool PRIVATE -Wshadow)\n", "# the tests\n", [tool]),
        ]
        inputs = {}
        for name, top, module, tests, expected in trees:
            source = os.path.join(self.tmp, name)
            build = source + "-build" if name != "base" else os.path.join(source, "build")
            for file, text in (("CMakeLists.txt", project.format(top=top)), ("cmake/flags.cmake", module),
                               ("tests/CMakeLists.txt", tests),
                               ("a.cpp", "int a;\n"), ("b.cpp", "int b;\n"), ("t.cpp", "int t;\n")):
                os.makedirs(os.path.dirname(os.path.join(source, file)), exist_ok=True)
                with open(os.path.join(source, file), "w", encoding="utf-8") as out:
                    out.write(text)
            subprocess.run(["cmake", "-S", source, "-B", build, "-DCMAKE_CXX_COMPILER=g++"], check=True,
                           capture_output=True)
            with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as text:
                inputs[name] = self.script.compile_inputs(json.load(text), source, build, set())
            if expected is None:
                continue
            changed = self.script.command_changes(inputs[name], inputs["base"])
            self.assertEqual(len(changed), 2, name)
            self.assertEqual([key for (key, _), differs in zip(inputs[name], changed) if differs],
                             expected, name)


class ThreadSanitizerAreas(unittest.TestCase):
    """scripts/tsan-areas on this tree: the areas whose tests reach a change, wherever the tests
    live."""

    @classmethod
    def setUpClass(cls):
        cls.script = load_script("tsan-areas")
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
