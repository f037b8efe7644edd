#!/usr/bin/env python3
"""scripts/check-release on throwaway repositories: a release cut as the changelog says (its
commit, then a later one naming it, a README pinning it) passes at each step, and each way of
breaking the rules fails, saying which: an edited released section and a Security entry whose
record in SECURITY.md its vector, its entry or the history contradicts among them. scripts/test
runs the check on this repository."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check-release")
GIT_ENV = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.com",
               GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.com")

INTRO = "# Changelog\n\nOne line a change.\n\n"
OLD = "## 0.1.0 - 2026-12-15\n\nCommit: `{first}`\n\n- The first version.\n"
README = "# Tessaryn\n\nVersion {version}, under a licence.\n\n{pin}\n"
LOW = "3.6 (low), `CVSS:3.1/AV:L/AC:H/PR:L/UI:N/S:U/C:L/I:L/A:N`"


def record(changelog, fault, fixes, affects="0.1.0", cvss=LOW, credit="no reporter on record",
           title="A fix"):
    """SECURITY.md's record of a vulnerability fixed; a field given as None is left out."""
    fields = [("Changelog", changelog), ("CVSS v3.1", cvss), ("Affects", affects),
              ("Fault", fault and "`%s`" % fault), ("Fixed by", " and ".join("`%s`" % fix for fix in fixes)),
              ("Credit", credit)]
    return "### %s\n\n%s\n" % (title, "".join("- %s: %s\n" % field for field in fields if field[1]))


class Repository:
    def __init__(self, test):
        self.root = tempfile.mkdtemp()
        test.addCleanup(shutil.rmtree, self.root)
        self.git("init", "-q")
        self.write(version="0.1.0", changelog=INTRO + "## 0.1.0 - 2026-12-15\n\n- The first version.\n")
        self.first = self.commit()

    def git(self, *args):
        return subprocess.run(["git", "-C", self.root, *args], check=True, capture_output=True,
                              text=True, env=GIT_ENV).stdout.strip()

    def write(self, version=None, changelog=None, pin="", fixed=None, records=""):
        with open(os.path.join(self.root, "SECURITY.md"), "w") as out:
            out.write("Fixes go to %s.x only.\n" % (fixed or (version or self.version).rsplit(".", 1)[0]))
            if records:
                out.write("\n## Vulnerabilities fixed\n\n" + records)
        if version:
            self.version = version
            with open(os.path.join(self.root, "CMakeLists.txt"), "w") as out:
                out.write("project(Tessaryn VERSION %s LANGUAGES CXX)\n" % version)
        if changelog:
            with open(os.path.join(self.root, "CHANGELOG.md"), "w") as out:
                out.write(changelog.format(first=getattr(self, "first", "")))
        with open(os.path.join(self.root, "README.md"), "w") as out:
            out.write(README.format(version=self.version, pin=pin))

    def commit(self):
        self.git("add", "-A")
        self.git("commit", "-q", "-m", "change")
        return self.git("rev-parse", "HEAD")

    def check(self):
        done = subprocess.run([sys.executable, SCRIPT, self.root], capture_output=True, text=True)
        return done.returncode, done.stderr


class ReleaseRules(unittest.TestCase):
    def assertPasses(self, repo, step):
        code, said = repo.check()
        self.assertEqual(code, 0, "%s: %s" % (step, said))

    def assertFails(self, repo, step, *texts):
        code, said = repo.check()
        self.assertEqual(code, 1, "%s passed" % step)
        for text in texts:
            self.assertIn(text, said, step)

    def test_a_release_cut_as_the_changelog_says(self):
        repo = Repository(self)
        self.assertPasses(repo, "the release commit, which cannot name itself")
        repo.write(changelog=INTRO + "## Unreleased\n\n- A change.\n\n## 0.1.0 - 2026-12-15\n\n"
                   "- The first version.\n")
        repo.commit()
        self.assertFails(repo, "an unnamed release after a later commit", "0.1.0 names no commit",
                         repo.first)
        repo.write(changelog=INTRO + "## Unreleased\n\n- A change.\n\n" + OLD)
        self.assertPasses(repo, "the first release named, a change unreleased")
        repo.commit()
        # Cut in the working tree: everything moves under the new heading, the version with it.
        repo.write(version="0.2.0", changelog=INTRO + "## Unreleased\n\n- A change.\n\n"
                   "## 0.2.0 - 2026-12-16\n\n" + OLD)
        self.assertFails(repo, "a release cut with an entry left", "being released with 1 entry left")
        repo.write(changelog=INTRO + "## Unreleased\n\n## 0.2.0 - 2026-12-16\n\n- A change.\n\n" + OLD,
                   pin="-DTESSARYN_COMMIT=" + repo.first)
        self.assertPasses(repo, "a release cut in the working tree")
        release = repo.commit()
        self.assertPasses(repo, "the release commit")
        repo.write(changelog=INTRO + "## Unreleased\n\n## 0.2.0 - 2026-12-16\n\nCommit: `%s`\n\n"
                   "- A change.\n\n" % release + OLD, pin="-DTESSARYN_COMMIT=" + release)
        repo.commit()
        self.assertPasses(repo, "the commit after the release, naming it")

    def test_a_security_fix_released_from_the_release_commit_and_merged(self):
        repo = Repository(self)
        repo.write(changelog=INTRO + "## Unreleased\n\n" + OLD)
        repo.commit()
        repo.write(version="0.2.0", changelog=INTRO + "## Unreleased\n\n## 0.2.0 - 2026-12-16\n\n"
                   "- A change.\n\n" + OLD)
        release = repo.commit()
        named = "## 0.2.0 - 2026-12-16\n\nCommit: `%s`\n\n- A change.\n\n" % release + OLD
        repo.write(changelog=INTRO + "## Unreleased\n\n- Work on the main line.\n\n" + named,
                   pin="-DTESSARYN_COMMIT=" + release)
        main = repo.git("rev-parse", "--abbrev-ref", "HEAD")
        repo.commit()
        # The fix alone, from 0.2.0's commit, released as 0.2.1 on a branch of its own; the fault
        # came with the first commit.
        repo.git("checkout", "-q", "-b", "fix", release)
        with open(os.path.join(repo.root, "fixed.txt"), "w") as out:
            out.write("the fix\n")
        fixing = repo.commit()
        records = record('0.2.1, "A fix"', repo.first, [fixing], affects="0.1.0 and 0.2.0")
        repo.write(version="0.2.1", changelog=INTRO + "## Unreleased\n\n## 0.2.1 - 2026-12-17\n\n"
                   "### Security\n- A fix (affects 0.1.0 and 0.2.0; severity low, CVSS 3.6).\n\n" + named,
                   pin="-DTESSARYN_COMMIT=" + release, records=records)
        fix = repo.commit()
        self.assertPasses(repo, "the fix's release commit")
        # Merged: the main line's entries stay under Unreleased, above the fix's release.
        repo.git("checkout", "-q", main)
        subprocess.run(["git", "-C", repo.root, "merge", "-q", "--no-edit", "fix"], capture_output=True,
                       env=GIT_ENV)
        repo.write(version="0.2.1", changelog=INTRO + "## Unreleased\n\n- Work on the main line.\n\n"
                   "## 0.2.1 - 2026-12-17\n\nCommit: `%s`\n\n### Security\n- A fix (affects 0.1.0 "
                   "and 0.2.0; severity low, CVSS 3.6).\n\n" % fix + named, pin="-DTESSARYN_COMMIT=" + fix,
                   records=records)
        repo.commit()
        self.assertEqual(len(repo.git("log", "-1", "--format=%P").split()), 2, "a merge")
        self.assertPasses(repo, "the main line after the merge")

    def test_one_change_a_line_and_each_security_entry_rated(self):
        long_entry = "- " + "A change that goes on. " * 9 + "\n"
        cases = [
            ("an entry over 200 characters", "### Fixed\n" + long_entry,
             ["an entry of 208 characters (at most 200"]),
            ("a Security entry without the releases it affects",
             "### Security\n- A fix (severity low, CVSS 3.6).\n", ["must end with the releases it affects"]),
            ("a Security entry without its severity",
             "### Security\n- A fix (affects 0.1.0).\n", ["must end with the releases it affects"]),
            ("a rating that is not its score's",
             "### Security\n- A fix (affects 0.1.0; severity low, CVSS 7.5).\n",
             ["CVSS 7.5 is rated high, not low"]),
        ]
        for what, entries, texts in cases:
            with self.subTest(what):
                repo = Repository(self)
                repo.write(changelog=INTRO + "## Unreleased\n\n" + entries + "\n" + OLD)
                self.assertFails(repo, what, *texts)
        repo = Repository(self)
        with open(os.path.join(repo.root, "fixed.txt"), "w") as out:
            out.write("the fix\n")
        fix = repo.commit()
        repo.write(changelog=INTRO + "## Unreleased\n\n### Security\n- A fix (affects 0.1.0; severity "
                   "high, CVSS 7.5).\n\n### Fixed\n" + long_entry[:200] + "\n\n" + OLD,
                   records=record('Unreleased, "A fix"', repo.first, [fix],
                                  cvss="7.5 (high), `CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:N/A:N`"))
        self.assertPasses(repo, "a rated Security entry and an entry of 200 characters")

    def test_a_released_section_never_changes(self):
        # The rules of this file hold from a release on: a section released before one came keeps
        # what it was released with, and at a release's own commit its section meets them.
        long_entry = "- " + "A change that goes on. " * 9 + "\n"
        repo = Repository(self)
        repo.write(changelog=INTRO + "## Unreleased\n\n" + OLD)
        repo.commit()
        repo.write(version="0.2.0", changelog=INTRO + "## Unreleased\n\n## 0.2.0 - 2026-12-16\n\n"
                   + long_entry + "- A change.\n\n" + OLD)
        self.assertFails(repo, "a release cut with a line over 200 characters", "an entry of 208 characters")
        release = repo.commit()
        self.assertFails(repo, "the release commit", "an entry of 208 characters")
        named = "## 0.2.0 - 2026-12-16\n\nCommit: `%s`\n\n" % release
        repo.write(changelog=INTRO + "## Unreleased\n\n" + named + long_entry + "- A change.\n\n" + OLD,
                   pin="-DTESSARYN_COMMIT=" + release)
        repo.commit()
        self.assertPasses(repo, "a section as released, its Commit line added, under a later rule")
        cases = [
            ("an entry reworded", long_entry + "- A change, reworded.\n",
             "its line 2 reads '- A change, reworded.', released as '- A change.'"),
            ("an entry split to meet the later rule", "- A change that goes on.\n- A change.\n",
             "its line 1 reads '- A change that goes on.'"),
            ("an entry added", long_entry + "- A change.\n- Another.\n", "it has 3 lines, released with 2"),
            ("an entry dropped", "- A change.\n", "its line 1 reads '- A change.'"),
            # An edit near the end of a long line shows where the two part, not two equal starts.
            ("a long entry edited at its end", long_entry.rstrip()[:-1] + "!\n- A change.\n",
             "A change that goes on!', released as '…"),
            ("a long entry edited at its end", long_entry.rstrip()[:-1] + "!\n- A change.\n",
             "A change that goes on.' (they part at character 208)"),
        ]
        for what, section, text in cases:
            with self.subTest(what):
                repo.write(changelog=INTRO + "## Unreleased\n\n" + named + section + "\n" + OLD,
                           pin="-DTESSARYN_COMMIT=" + release)
                self.assertFails(repo, what, "0.2.0's section is not the one commit %s published" % release[:12],
                                 text)

    def test_each_security_entry_has_its_record(self):
        """A 0.2.0 whose Security entry fixes a fault of the first commit (0.1.0), and the ways its
        record in SECURITY.md can be wrong."""
        entry = "### Security\n- A fix (affects 0.1.0; severity low, CVSS 3.6).\n\n"
        repo = Repository(self)
        repo.write(changelog=INTRO + "## Unreleased\n\n" + OLD)
        repo.commit()
        with open(os.path.join(repo.root, "fixed.txt"), "w") as out:
            out.write("the fix\n")
        fix = repo.commit()
        good = dict(changelog='0.2.0, "A fix"', fault=repo.first, fixes=[fix])
        cases = [
            ("the record as it should be", {}, None),
            ("a vector that gives another score",
             dict(cvss="3.6 (low), `CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:N/A:N`"), "gives 7.5, not 3.6"),
            ("a rating that is not the score's", dict(cvss="3.6 (medium), `CVSS:3.1/AV:L/AC:H/PR:L/UI:N/S:U/C:L/I:L/A:N`"),
             "CVSS 3.6 is rated low, not medium"),
            ("no vector", dict(cvss="3.6 (low), `CVSS:3.1/AV:L/AC:H`"), "is no CVSS v3.1 base vector"),
            ("a score other than its entry's", dict(cvss="3.3 (low), `CVSS:3.1/AV:L/AC:L/PR:L/UI:N/S:U/C:L/I:N/A:N`"),
             "its changelog entry says low, CVSS 3.6"),
            ("releases other than those the history shows", dict(affects="0.1.0 and 0.2.0"),
             "the releases whose commits hold the fault and no fix are 0.1.0"),
            ("a commit not in the repository", dict(fault="0" * 40), "not a commit of this repository"),
            ("a fix that does not hold the fault", dict(fault=fix, fixes=[repo.first]), "does not hold the fault"),
            ("another entry", dict(changelog='0.2.0, "Another fix"'), "names no entry under 0.2.0's"),
            ("no credit", dict(credit=None), "the record has no Credit"),
        ]
        for what, changed, text in cases:
            with self.subTest(what):
                repo.write(version="0.2.0", changelog=INTRO + "## Unreleased\n\n## 0.2.0 - 2026-12-16\n\n"
                           + entry + OLD, records=record(**dict(good, **changed)))
                if text:
                    self.assertFails(repo, what, text)
                else:
                    self.assertPasses(repo, what)
        repo.write(version="0.2.0", changelog=INTRO + "## Unreleased\n\n## 0.2.0 - 2026-12-16\n\n" + entry + OLD)
        self.assertFails(repo, "no record", "no record under \"Vulnerabilities fixed\" of 0.2.0's Security entry")

    def test_each_broken_rule(self):
        def released(repo, unreleased="", named=None, version="0.2.0", pin="", fixed=None):
            """A 0.2.0 release commit over 0.1.0, then a commit naming `named`, if given."""
            repo.write(version=version, changelog=INTRO + "## Unreleased\n\n" + unreleased +
                       "## 0.2.0 - 2026-12-16\n\n- A change.\n\n" + OLD, fixed=fixed)
            release = repo.commit()
            if named:
                repo.write(changelog=INTRO + "## Unreleased\n\n## 0.2.0 - 2026-12-16\n\nCommit: `%s`"
                           "\n\n- A change.\n\n" % named(repo, release) + OLD, pin=pin)
                repo.commit()
            return release

        cases = [
            ("a release commit with an entry left under Unreleased",
             dict(unreleased="- Left behind.\n\n"), ["left 1 entry under \"Unreleased\"",
                                                     "Left behind."]),
            ("a release whose version the project does not say",
             dict(version="0.1.0"), ["the project's version is 0.1.0",
                                     "CMakeLists.txt says version 0.1.0"]),
            ("a release whose minor version SECURITY.md does not give fixes",
             dict(fixed="0.1"), ["SECURITY.md: says 0.1.x get fixes; the newest release is 0.2.0"]),
            ("a named commit that is not the release",
             dict(named=lambda repo, release: repo.first), ["but the commit that dated it"]),
            ("a named commit that is not in the repository",
             dict(named=lambda repo, release: "0" * 40), ["which is not in this repository"]),
            ("a README pin that does not resolve",
             dict(named=lambda repo, release: release, pin="-DTESSARYN_COMMIT=" + "1" * 40),
             ["pins " + "1" * 40 + ", which is no commit"]),
            ("a README pin of a tag the repository does not have",
             dict(named=lambda repo, release: release, pin="GIT_TAG v0.2.0"),
             ["names v0.2.0, which is no tag"]),
            ("a README pin of an older release",
             dict(named=lambda repo, release: release, pin="`-DTESSARYN_COMMIT=%s`"),
             ["the newest release the changelog names is"]),
        ]
        for what, arguments, texts in cases:
            with self.subTest(what):
                repo = Repository(self)
                repo.write(changelog=INTRO + OLD)
                repo.commit()
                if "%s" in arguments.get("pin", ""):
                    arguments["pin"] %= repo.first
                released(repo, **arguments)
                self.assertFails(repo, what, *texts)


if __name__ == "__main__":
    unittest.main()
