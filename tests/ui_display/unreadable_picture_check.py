#!/usr/bin/env python3
"""The browser checks see a picture the display cannot draw whole: the home-screen flow
(home_screen_chromium.py) runs with a resource folder whose card-reader card picture is planted
with bytes that are not the picture, and must fail, saying what is wrong with the picture: once
a few bytes of text (the display cannot read it), once the picture's first half (the display
serves it and the browser draws its top rows alone).

    unreadable_picture_check.py HOST CASE_SIM ORG_SIM

Exits 77 (skipped) when Chromium or chromedriver is not installed.
"""
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from chromium_smoke import SKIP, keep, missing_browser, temporary_folder  # noqa: E402

RESOURCES = os.path.join(HERE, os.pardir, os.pardir, "resources")
PLANTED = "bcsmpos_cardreader.png"

# (what is planted, its bytes from the shipped picture's, what the failed flow must say)
CASES = [
    ("a few bytes of text", lambda picture: b"this is not a png\n", "a picture that cannot be read"),
    ("the picture's first half", lambda picture: picture[:len(picture) // 2], "a picture that does not decode whole"),
]


def flow_with(planted, argv):
    """The home-screen flow's exit status and output with the card reader's picture planted."""
    folder = temporary_folder("tessaryn-unreadable-picture.")
    try:
        resources = os.path.join(folder, "resources")
        shutil.copytree(RESOURCES, resources)
        with open(os.path.join(resources, "Images", PLANTED), "rb") as picture:
            shipped = picture.read()
        with open(os.path.join(resources, "Images", PLANTED), "wb") as picture:
            picture.write(planted(shipped))
        env = dict(os.environ, TESSARYN_RESOURCES=resources)
        env.pop("TESSARYN_UI_SCREENSHOTS", None)
        # The flow is a check of its own, with a keeper of its own: ended with this one, its keeper
        # ends what it started.
        flow = keep(subprocess.Popen([sys.executable, os.path.join(HERE, "home_screen_chromium.py")] + argv,
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
        try:
            output = flow.communicate(timeout=200)[0]
        except subprocess.TimeoutExpired:
            flow.terminate()
            output = flow.communicate()[0]
        return flow.returncode, output
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    missing = missing_browser()
    if missing:
        print("skipped: %s is not installed" % missing)
        return SKIP
    failures = []
    for what, planted, said in CASES:
        code, output = flow_with(planted, sys.argv[1:])
        if code == SKIP:
            print(output)
            return SKIP
        if code == 0 or said not in output:
            failures.append("the home-screen flow with %s as %s ended %d without saying %r:\n%s"
                            % (what, PLANTED, code, said, output[-4000:]))
            continue
        print("with %s, the flow failed as it should: %s" % (what, next(
            line for line in output.splitlines() if said in line)[:300]))
    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
