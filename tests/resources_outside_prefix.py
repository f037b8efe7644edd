#!/usr/bin/env python3
"""A host that links the library statically, run from a folder outside any prefix and outside
the build tree with no TESSARYN_RESOURCES, still gets the shipped resources (the settings
property list, the images) from the copy built into the library, with no error line and one
debug line naming the source; TESSARYN_RESOURCES keeps overriding them, and one that names no
folder is an error line while the built-in copy still applies.

usage: resources_outside_prefix.py OUTSIDE_PREFIX_HOST RESOURCES_FOLDER INSTALLED_RESOURCES_FOLDER

The last is the folder the build would install the resources to: when it exists on this
machine it is covered by an empty one (a mount namespace of the run's own), or the test is
skipped where that cannot be done.
"""
import os
import plistlib
import shutil
import struct
import subprocess
import sys
import tempfile

SKIP = 77
MISSING = "resource folder is missing"
BUILT_IN = "Resources: the copy built into the library"


def png_size(path):
    with open(path, "rb") as png:
        header = png.read(24)
    return struct.unpack(">II", header[16:24])


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    probe, resources, installed = sys.argv[1:]
    with open(os.path.join(resources, "TessarynSettings.plist"), "rb") as plist:
        shipped = plistlib.load(plist)
    plist_size = os.path.getsize(os.path.join(resources, "TessarynSettings.plist"))

    work = tempfile.mkdtemp(prefix="tessaryn-outside.")
    try:
        host = os.path.join(work, "somewhere", "bin", "host")
        os.makedirs(os.path.dirname(host))
        shutil.copy2(probe, host)
        command = [host]
        if os.path.isdir(installed):
            command = ["unshare", "--mount", "sh", "-c",
                       'mount -t tmpfs none "$1" && shift && exec "$@"', "hidden", installed, host]
            if subprocess.run(command[:-1] + ["true"], capture_output=True).returncode != 0:
                print(f"skipped: {installed} exists and cannot be hidden", file=sys.stderr)
                return SKIP

        def run(resources_setting):
            env = dict(os.environ, TESSARYN_LOG="all", TESSARYN_HOME=os.path.join(work, "home"))
            env.pop("TESSARYN_RESOURCES", None)
            if resources_setting is not None:
                env["TESSARYN_RESOURCES"] = resources_setting
            done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
            lines = dict(line.split(" ", 1) for line in done.stdout.splitlines() if " " in line)
            return done.returncode, lines, done.stderr

        failures = []

        def expect(what, got, wanted):
            if got != wanted:
                failures.append(f"{what}: got {got!r}, wanted {wanted!r}")

        sensor = shipped["sensor"]
        distance = shipped["distanceTravelled"]
        up_size = png_size(os.path.join(resources, "Images", "up.png"))
        up_bytes = os.path.getsize(os.path.join(resources, "Images", "up.png"))

        def expect_shipped(lines, label):
            expect(f"{label}: acceleration", lines.get("acceleration"), str(sensor["acceleration"]))
            expect(f"{label}: environment", lines.get("environment"), str(sensor["environment"]))
            expect(f"{label}: imu", lines.get("imu"), str(sensor["imu"]))
            expect(f"{label}: distance", lines.get("distance"),
                   f'{distance["timeInterval"]} {distance["minDistance"]}')
            expect(f"{label}: plist bytes read and parsed", lines.get("plist"), str(plist_size))
            for name in ("up", "safeDriver"):
                path = os.path.join(resources, "Images", name + ".png")
                width, height = png_size(path)
                expect(f"{label}: image {name}", lines.get("image_" + name),
                       f"{width}x{height} {os.path.getsize(path)}")

        def log_lines(log, text):
            return [line for line in log.splitlines() if text in line]

        # Nothing set: the built-in copy, the shipped values, no error, the source said once.
        status, lines, log = run(None)
        expect("unset: exit status", status, 0)
        expect("unset: folder", lines.get("folder"), "none")
        expect_shipped(lines, "unset")
        expect("unset: missing-folder errors", log_lines(log, MISSING), [])
        expect("unset: source lines", len(log_lines(log, BUILT_IN)), 1)

        # A folder of the host's own overrides the built-in copy as a whole.
        own = os.path.join(work, "own-resources")
        os.makedirs(own)
        changed = dict(shipped, sensor=dict(sensor, acceleration=250))
        with open(os.path.join(own, "TessarynSettings.plist"), "wb") as plist:
            plistlib.dump(changed, plist)
        status, lines, log = run(own)
        expect("own folder: exit status", status, 0)
        expect("own folder: folder", lines.get("folder"), own)
        expect("own folder: acceleration", lines.get("acceleration"), "250")
        expect("own folder: image up", lines.get("image_up"), "missing")
        expect("own folder: missing-folder errors", log_lines(log, MISSING), [])
        expect("own folder: source lines",
               len(log_lines(log, f"Resources: the folder {own} (from TESSARYN_RESOURCES)")), 1)

        # A setting that names no folder is an error, once; the shipped values still apply.
        nowhere = os.path.join(work, "no-such-folder")
        status, lines, log = run(nowhere)
        expect("missing folder: exit status", status, 0)
        expect("missing folder: folder", lines.get("folder"), "none")
        expect_shipped(lines, "missing folder")
        errors = log_lines(log, MISSING)
        expect("missing folder: error lines", len(errors), 1)
        if errors and nowhere not in errors[0]:
            failures.append(f"missing folder: the error does not name {nowhere}: {errors[0]}")

        for failure in failures:
            print(failure, file=sys.stderr)
        if failures:
            print("--- last run's output:\n" + log, file=sys.stderr)
            return 1
        print("the static host outside the prefix read the shipped resources")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
