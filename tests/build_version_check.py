#!/usr/bin/env python3
"""The version a build says it is (cmake/build_version.cmake), worked out in throwaway clones:
the release itself is "0.1.0", a commit after it "0.1.0+N.gHASH", counted from the tag v0.1.0
where there is one, else from the commit that dated 0.1.0 in the changelog; a shallow clone
that cannot count says "0.1.0+gHASH", and a tree that is no clone is the release.

    build_version_check.py PATH/TO/cmake/build_version.cmake
"""
import os
import subprocess
import sys
import tempfile


def git(folder, *args):
    return subprocess.run(["git", "-C", folder, *args], check=True, capture_output=True, text=True,
                          env=dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.com",
                                   GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.com")).stdout.strip()


def commit(folder, name, text):
    with open(os.path.join(folder, name), "a") as out:
        out.write(text)
    git(folder, "add", name)
    git(folder, "commit", "-q", "-m", "change " + name)
    return git(folder, "rev-parse", "--short=7", "HEAD")


def version(script, folder):
    header = os.path.join(folder, "out.h")
    subprocess.run(["cmake", "-DSOURCE_DIR=" + folder, "-DVERSION=0.1.0", "-DOUTPUT=" + header, "-P", script],
                   check=True, capture_output=True)
    with open(header) as text:
        line = next(line for line in text if "define TESSARYN_BUILD_VERSION" in line)
    os.remove(header)
    return line.split('"')[1]


def main():
    script = os.path.abspath(sys.argv[1])
    failures = []
    with tempfile.TemporaryDirectory() as root:
        repo = os.path.join(root, "repo")
        os.makedirs(repo)
        git(repo, "init", "-q")
        commit(repo, "CHANGELOG.md", "# Changelog\n\n## Unreleased\n")
        commit(repo, "a.txt", "before the release\n")
        commit(repo, "CHANGELOG.md", "\n## 0.1.0 - 2026-12-15\n")
        checks = [("the release commit", repo, "0.1.0")]
        got = {"the release commit": version(script, repo)}
        commit(repo, "a.txt", "after\n")
        head = commit(repo, "CHANGELOG.md", "- a change after the release\n")
        checks.append(("two commits after the dated release", repo, "0.1.0+2.g" + head))

        tagged = os.path.join(root, "tagged")
        git(root, "clone", "-q", repo, tagged)
        git(tagged, "tag", "v0.1.0", "HEAD~1")
        checks.append(("one commit after the tag, which wins over the changelog", tagged, "0.1.0+1.g" + head))

        shallow = os.path.join(root, "shallow")
        git(root, "clone", "-q", "--depth", "1", "file://" + repo, shallow)
        checks.append(("a shallow clone", shallow, "0.1.0+g" + head))

        archive = os.path.join(root, "archive")
        os.makedirs(archive)
        checks.append(("a tree that is no clone", archive, "0.1.0"))

        for what, folder, expected in checks:
            found = got[what] if what in got else version(script, folder)
            if found != expected:
                failures.append("%s: %r, expected %r" % (what, found, expected))
        # The header is left alone when the version has not changed, so nothing recompiles.
        header = os.path.join(archive, "same.h")
        for run in range(2):
            subprocess.run(["cmake", "-DSOURCE_DIR=" + archive, "-DVERSION=0.1.0", "-DOUTPUT=" + header, "-P",
                            script], check=True, capture_output=True)
            if run == 0:
                os.utime(header, (1, 1))
        if os.stat(header).st_mtime != 1:
            failures.append("the header was rewritten with the same version")
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    print("%d of %d versions as expected" % (len(checks) - len(failures), len(checks)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
