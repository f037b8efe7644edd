#!/usr/bin/env python3
"""A calibration through the browser display: starts tessaryn-calibration-demo (the calibration
screens over a simulated case), and in headless Chromium picks the humidity sensor, chooses the
kind "manual", types 45.5, presses Calibrate, and checks the command the simulated case received
and that the screen closed on the case's success. Each screen on the way is checked as a person
sees it (screen_checks.py).

    chromium_calibration.py PATH/TO/tessaryn-calibration-demo

Exits 77 (skipped) when Chromium or chromedriver is not installed.
"""
import os
import queue
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium_smoke import (CHROMEDRIVER, CHROMIUM, DEADLINE, SKIP, Browser, Failure,  # noqa: E402
                            free_port, lines_of, request, until, wait_for_line)

# OPC_ENVIRONMENT_CALIBRATION; humidity (7), calibration type 2 whatever kind is picked, 45.5 as
# a little-endian float, unit 0.
EXPECTED = "calibration 0429 07020000364200"


ROW = "//div[contains(concat(' ', @class, ' '), ' k-dropDownRow ')][normalize-space(.)='%s']"


def click_row(browser, text):
    """Clicks the drop-down row showing `text` (rows have no id of their own)."""
    browser.click_xpath(ROW % text, "the row " + text)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    for tool in (CHROMIUM, CHROMEDRIVER):
        if not (os.path.isfile(tool) and os.access(tool, os.X_OK)) and not shutil.which(tool):
            print("skipped: %s is not installed" % tool)
            return SKIP

    demo = subprocess.Popen([sys.argv[1], "--port", "0"], stdout=subprocess.PIPE, text=True)
    driver = None
    browser = None
    try:
        demo_lines = lines_of(demo.stdout)
        first = demo_lines.get(timeout=DEADLINE)
        if not first.startswith("listening on "):
            raise Failure("the demo did not start: %r" % first)
        page = first[len("listening on "):]

        driver_port = free_port()
        driver = subprocess.Popen([CHROMEDRIVER, "--port=%d" % driver_port],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        driver_url = "http://127.0.0.1:%d" % driver_port
        until(lambda: request("GET", driver_url + "/status", timeout=2)["value"]["ready"],
              "chromedriver starting")

        browser = Browser(driver_url)
        browser.check_screens("calibration", page)
        browser.call("POST", "/url", {"url": page})
        # The simulated case lists its humidity sensor fifth, after the accelerometer, the shock
        # sensor, the inertial unit and the magnetometer the inertial unit brings.
        rows = until(lambda: [browser.text("#sensor-row-%d" % i) for i in range(5)], "the sensor list")
        humidity = rows.index("Relative Humidity Sensor")
        browser.look("calibration list", needs=["#sensor-row-%d" % i for i in range(5)])
        browser.click("#sensor-row-%d" % humidity)
        until(lambda: browser.text("#calibration-title") == "Relative Humidity Sensor Calibration",
              "the humidity calibration screen")
        browser.look("calibration", needs=["#calibration-kind-button", "#calibration-cancel"])

        browser.click("#calibration-kind-button")
        until(lambda: browser.call("POST", "/execute/sync", {"script": Browser._CENTRE, "args": ["xpath", ROW % "manual"]}),
              "the list of kinds")
        browser.look("calibration kinds", needs=[ROW % "manual"])
        click_row(browser, "manual")
        until(lambda: browser.text("#calibration-kind") == "manual", "the kind shown")
        # Nothing typed yet: Calibrate is shown unavailable, the field open for typing.
        until(lambda: browser.find("#calibration-calibrate[aria-disabled=true]"), "Calibrate disabled")
        browser.look("calibration manual", needs=["#calibration-field-value"])
        browser.click("#calibration-field-value")
        # 4, 5, a full stop and 5: each a keystroke judged by the view; a letter is refused.
        browser.type_keys("45.x5")
        until(lambda: "45.5" in browser.text("#calibration-field-value"), "the typed value")
        # Cancel and Calibrate rise above the keys with the field.
        browser.look("calibration manual with the keyboard",
                     needs=["#keyboard-hide", "#calibration-field-value", "#calibration-cancel",
                            "#calibration-calibrate"])
        browser.click("#keyboard-hide")
        until(lambda: not browser.call("POST", "/execute/sync", {"script": Browser._CENTRE, "args": ["css", "#keyboard-hide"]}),
              "the keyboard put away")
        browser.look("calibration ready", needs=["#calibration-calibrate", "#calibration-field-value"])
        browser.click("#calibration-calibrate")
        wait_for_line(demo_lines, EXPECTED, "the command reaching the simulated case")
        wait_for_line(demo_lines, "screen closed", "the screen closing on success")
        until(lambda: browser.text("#sensor-row-0"), "the list shown again")
        print("calibrated the humidity sensor through the browser display")
        return 0
    except (Failure, queue.Empty, OSError, KeyError, ValueError) as error:
        shot = os.environ.get("TESSARYN_UI_SCREENSHOT")
        if shot and browser:
            browser.screenshot(shot)
        print("chromium calibration test failed: %s" % (error or type(error).__name__), file=sys.stderr)
        return 1
    finally:
        if browser:
            browser.close()
        for process in (driver, demo):
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()


if __name__ == "__main__":
    sys.exit(main())
