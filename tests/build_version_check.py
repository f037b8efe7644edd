#!/usr/bin/env python3
"""The version a build says it is (cmake/build_version.cmake), worked out in throwaway
repositories and every form of copy a host can build from: the release itself is "0.1.0", a
commit after it "0.1.0+N.gHASH", counted from the tag v0.1.0 where there is one, else from the
commit that dated 0.1.0 in the changelog (a release made on a branch of its own and merged
counts the commits it does not hold). A copy that cannot count says "0.1.0+gHASH": a shallow
clone, and a `git archive` (which carries its commit through .gitattributes); the release's own
commit says "0.1.0" in every form, whatever the depth; a copy of the files without .git knows
no commit ("+unknown") unless its changelog shows the release. The build tree's pkg-config file
says the same, and so does the CMake package's version file: find_package(Tessaryn 0.1.0 EXACT)
takes the release's own commit alone, as pkg-config's --exact-version does, while
find_package(Tessaryn 0.1) takes any build of 0.1.

    build_version_check.py PATH/TO/cmake/build_version.cmake
"""
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile

ENV = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.com",
           GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.com")
UNRELEASED = "# Changelog\n\n## Unreleased\n\n"


def git(folder, *args):
    return subprocess.run(["git", "-C", folder, *args], check=True, capture_output=True, text=True,
                          env=ENV).stdout.strip()


def commit(folder, files):
    for name, text in files.items():
        with open(os.path.join(folder, name), "w") as out:
            out.write(text)
        git(folder, "add", name)
    git(folder, "commit", "-q", "-m", "change " + " ".join(files))
    return git(folder, "rev-parse", "HEAD")


def version(script, folder, release="0.1.0", pc=None, config=None):
    header = os.path.join(os.path.dirname(folder), "out.h")
    arguments = ["-DSOURCE_DIR=" + folder, "-DVERSION=" + release, "-DOUTPUT=" + header]
    if pc:
        arguments += ["-DPC_IN=" + pc[0], "-DPC_OUT=" + pc[1]]
    if config:
        arguments += ["-DCONFIG_VERSION_OUT=" + config]
    subprocess.run(["cmake", *arguments, "-P", script], check=True, capture_output=True)
    with open(header) as text:
        line = next(line for line in text if "define TESSARYN_BUILD_VERSION" in line)
    os.remove(header)
    return line.split('"')[1]


def shallow(root, repo, name, commit_hash):
    """A clone of one commit and no history, as `git clone --depth 1` or a shallow fetch makes."""
    folder = os.path.join(root, name)
    os.makedirs(folder)
    git(folder, "init", "-q")
    git(folder, "fetch", "-q", "--depth", "1", "file://" + repo, commit_hash)
    git(folder, "checkout", "-q", "FETCH_HEAD")
    return folder


def archive(root, repo, name, commit_hash):
    folder = os.path.join(root, name)
    os.makedirs(folder)
    tar = os.path.join(root, name + ".tar")
    git(repo, "archive", "-o", tar, commit_hash)
    with tarfile.open(tar) as opened:
        opened.extractall(folder)
    return folder


def files_only(root, repo, name, commit_hash):
    """The commit's files as a checkout has them, without .git: what a copy of a clone's tree is."""
    folder = os.path.join(root, name)
    clone = os.path.join(root, name + "-clone")
    git(root, "clone", "-q", repo, clone)
    git(clone, "checkout", "-q", commit_hash)
    shutil.copytree(clone, folder, ignore=shutil.ignore_patterns(".git"))
    return folder


PROBE = """cmake_minimum_required(VERSION 3.25)
project(probe NONE)
find_package(Tessaryn ${REQUEST} CONFIG PATHS "${PACKAGE}" NO_DEFAULT_PATH)
message(STATUS "probe: found=${Tessaryn_FOUND} version=${Tessaryn_VERSION}")
"""


def package_answers(script, root, folder, requests, release="0.1.0"):
    """What find_package(Tessaryn REQUEST CONFIG) makes of the package a build of `folder` would
    install, for each request: the version found, or None. The package holds the two version
    files the install does (the release's rules, CMake's, and the build's file) and a config
    file that loads nothing."""
    package = os.path.join(root, "package")
    shutil.rmtree(package, ignore_errors=True)
    os.makedirs(package)
    rules = os.path.join(root, "release-rules.cmake")
    with open(rules, "w") as out:
        out.write("include(CMakePackageConfigHelpers)\n"
                  "write_basic_package_version_file(${OUT} VERSION ${VERSION} COMPATIBILITY SameMinorVersion)\n")
    subprocess.run(["cmake", "-DOUT=" + os.path.join(package, "TessarynConfigReleaseVersion.cmake"),
                    "-DVERSION=" + release, "-P", rules], check=True, capture_output=True)
    version(script, folder, release, config=os.path.join(package, "TessarynConfigVersion.cmake"))
    open(os.path.join(package, "TessarynConfig.cmake"), "w").close()
    probe = os.path.join(root, "probe")
    os.makedirs(probe, exist_ok=True)
    with open(os.path.join(probe, "CMakeLists.txt"), "w") as out:
        out.write(PROBE)
    answers = {}
    for request in requests:
        shutil.rmtree(os.path.join(probe, "build"), ignore_errors=True)
        done = subprocess.run(["cmake", "-S", probe, "-B", os.path.join(probe, "build"),
                               "-DREQUEST=" + request.replace(" ", ";"), "-DPACKAGE=" + package],
                              capture_output=True, text=True)
        said = [line for line in done.stdout.splitlines() if "probe: " in line]
        found = said[0].split("found=", 1)[1].split(" version=") if said else ["0", ""]
        answers[request] = found[1] if found[0] == "1" else None
    return answers


def main():
    script = os.path.abspath(sys.argv[1])
    source = os.path.dirname(os.path.dirname(script))
    failures = []
    checks = []
    with tempfile.TemporaryDirectory() as root:
        repo = os.path.join(root, "repo")
        os.makedirs(os.path.join(repo, "cmake"))
        git(repo, "init", "-q", "-b", "main")
        # The files that carry an archive's commit, as the repository has them.
        for name in (".gitattributes", os.path.join("cmake", "archived-commit.txt")):
            shutil.copy(os.path.join(source, name), os.path.join(repo, name))
            git(repo, "add", name)
        commit(repo, {"CHANGELOG.md": UNRELEASED})
        commit(repo, {"a.txt": "before the release\n"})
        release = commit(repo, {"CHANGELOG.md": UNRELEASED + "## 0.1.0 - 2026-12-15\n\n- The first.\n"})
        got = {"the release commit": version(script, repo)}
        checks.append(("the release commit", repo, "0.1.0"))
        commit(repo, {"a.txt": "after\n"})
        later = commit(repo, {"CHANGELOG.md": UNRELEASED + "- A change.\n\n## 0.1.0 - 2026-12-15\n\n"
                              "Commit: `%s`\n\n- The first.\n" % release})
        short = later[:7]
        checks += [
            ("two commits after the dated release", repo, "0.1.0+2.g" + short),
            ("a shallow clone of a later commit", shallow(root, repo, "shallow", later), "0.1.0+g" + short),
            ("a shallow fetch of the release commit", shallow(root, repo, "shallow-release", release),
             "0.1.0"),
            ("an archive of a later commit", archive(root, repo, "archive", later), "0.1.0+g" + short),
            ("an archive of the release commit", archive(root, repo, "archive-release", release), "0.1.0"),
            ("the files of a later commit without .git", files_only(root, repo, "files", later),
             "0.1.0+unknown"),
            ("the files of the release commit without .git",
             files_only(root, repo, "files-release", release), "0.1.0"),
        ]

        tagged = os.path.join(root, "tagged")
        git(root, "clone", "-q", repo, tagged)
        git(tagged, "tag", "v0.1.0", "HEAD~1")
        checks.append(("one commit after the tag, which wins over the changelog", tagged,
                       "0.1.0+1.g" + short))

        # A fix released from the release's commit on a branch of its own, then merged: the
        # release says 0.1.1 in every form, the merge counts the three commits 0.1.1 lacks.
        fixed = os.path.join(root, "fixed")
        git(root, "clone", "-q", repo, fixed)
        git(fixed, "checkout", "-q", "-b", "fix", release)
        commit(fixed, {"a.txt": "before the release, fixed\n"})
        patch = commit(fixed, {"CHANGELOG.md": UNRELEASED + "## 0.1.1 - 2026-12-16\n\n- The fix.\n\n"
                               "## 0.1.0 - 2026-12-15\n\nCommit: `%s`\n\n- The first.\n" % release})
        got["the fix's release commit"] = version(script, fixed, "0.1.1")
        checks.append(("the fix's release commit", fixed, "0.1.1"))
        git(fixed, "checkout", "-q", "main")
        subprocess.run(["git", "-C", fixed, "merge", "-q", "--no-edit", "fix"], capture_output=True,
                       env=ENV)
        merged = commit(fixed, {"a.txt": "after, fixed\n", "CHANGELOG.md": UNRELEASED + "- A change.\n\n## 0.1.1 - 2026-12-16\n\n"
                                "Commit: `%s`\n\n- The fix.\n\n## 0.1.0 - 2026-12-15\n\nCommit: `%s`\n\n"
                                "- The first.\n" % (patch, release)})
        for what, folder, expected, release_version in [
                ("the fix's release, merged: the commits it does not hold", fixed,
                 "0.1.1+3.g" + merged[:7], "0.1.1"),
                ("a shallow fetch of the fix's release commit",
                 shallow(root, fixed, "shallow-fix", patch), "0.1.1", "0.1.1"),
                ("an archive of the fix's release commit", archive(root, fixed, "archive-fix", patch),
                 "0.1.1", "0.1.1")]:
            got[what] = version(script, folder, release_version)
            checks.append((what, folder, expected))

        for what, folder, expected in checks:
            found = got[what] if what in got else version(script, folder)
            if found != expected:
                failures.append("%s: %r, expected %r" % (what, found, expected))

        # The build tree's pkg-config file says what the header says.
        template = os.path.join(root, "tessaryn.pc.in")
        written = os.path.join(root, "tessaryn.pc")
        with open(template, "w") as out:
            out.write("Name: tessaryn\nVersion: @TESSARYN_BUILD_VERSION@\n")
        said = version(script, repo, pc=(template, written))
        pc_text = open(written).read() if os.path.exists(written) else "(not written)"
        if "Version: %s\n" % said not in pc_text:
            failures.append("the pkg-config file does not say %s: %r" % (said, pc_text))
        checks.append(("the pkg-config file", repo, said))

        # The CMake package of the release and of a later commit: only the release is its exact
        # version, and both answer a request for their minor version.
        requests = ["0.1.0 EXACT", "0.1", "0.1.0", "0.2"]
        folders = {what: folder for what, folder, _ in checks}
        for what, answers in [
                ("the release commit", {"0.1.0 EXACT": "0.1.0", "0.1": "0.1.0", "0.1.0": "0.1.0", "0.2": None}),
                ("two commits after the dated release",
                 {"0.1.0 EXACT": None, "0.1": "0.1.0+2.g" + short, "0.1.0": "0.1.0+2.g" + short, "0.2": None})]:
            # The release commit's folder is checked out at the later one: its archive stands in.
            folder = folders["an archive of the release commit" if what == "the release commit" else what]
            found = package_answers(script, root, folder, requests)
            for request in requests:
                checks.append(("find_package(Tessaryn %s) of %s" % (request, what), folder, answers[request]))
                if found[request] != answers[request]:
                    failures.append("find_package(Tessaryn %s) of %s: found %r, expected %r"
                                    % (request, what, found[request], answers[request]))

        # The header is left alone when the version has not changed, so nothing recompiles.
        empty = os.path.join(root, "empty")
        os.makedirs(empty)
        header = os.path.join(empty, "same.h")
        for run in range(2):
            subprocess.run(["cmake", "-DSOURCE_DIR=" + empty, "-DVERSION=0.1.0", "-DOUTPUT=" + header, "-P",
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
