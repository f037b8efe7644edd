#!/usr/bin/env python3
"""The browser checks see a picture the display cannot draw: the home-screen flow
(home_screen_chromium.py) runs with a resource folder whose card-reader card picture is a few
bytes of text, and must fail, saying that a picture cannot be read.

    unreadable_picture_check.py HOST CASE_SIM ORG_SIM

Exits 77 (skipped) when Chromium or chromedriver is not installed.
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from chromium_smoke import SKIP, missing_browser  # noqa: E402

RESOURCES = os.path.join(HERE, os.pardir, os.pardir, "resources")
PLANTED = "bcsmpos_cardreader.png"


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    missing = missing_browser()
    if missing:
        print("skipped: %s is not installed" % missing)
        return SKIP
    folder = tempfile.mkdtemp(prefix="tessaryn-unreadable-picture.")
    try:
        resources = os.path.join(folder, "resources")
        shutil.copytree(RESOURCES, resources)
        with open(os.path.join(resources, "Images", PLANTED), "wb") as picture:
            picture.write(b"this is not a png\n")
        env = dict(os.environ, TESSARYN_RESOURCES=resources)
        env.pop("TESSARYN_UI_SCREENSHOTS", None)
        flow = subprocess.run([sys.executable, os.path.join(HERE, "home_screen_chromium.py")] + sys.argv[1:],
                              env=env, capture_output=True, text=True, timeout=280)
        output = flow.stdout + flow.stderr
        if flow.returncode == SKIP:
            print(output)
            return SKIP
        if flow.returncode == 0 or "a picture that cannot be read" not in output:
            print("FAIL: the home-screen flow with %s unreadable ended %d without saying a picture cannot be "
                  "read:\n%s" % (PLANTED, flow.returncode, output[-4000:]), file=sys.stderr)
            return 1
        print("the flow failed as it should: %s" % next(
            line for line in output.splitlines() if "a picture that cannot be read" in line)[:300])
        return 0
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
