#!/usr/bin/env python3
"""The browser display reloaded over and over in a real browser: every page leaves with its long
poll still waiting for a change, and the display ends that poll with it. So after more reloads
than the 16 connections one address may hold, each new page still shows the tree within 10 s
(half the long poll's time, which a poll left behind would hold its connection for) and still
carries a click back.

    chromium_reloads.py PATH/TO/tessaryn-ui-demo

Exits 77 (skipped) when Chromium or chromedriver is not installed.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chromium_smoke as smoke  # noqa: E402 - beside this script

RELOADS = 24
PAGE_PATIENCE = 10.0


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    missing = smoke.missing_browser()
    if missing:
        print("skipped: %s is not installed" % missing)
        return smoke.SKIP

    processes = []
    browser = None
    try:
        demo_lines, page = smoke.start_demo([sys.argv[1], "--port", "0"], processes)
        browser = smoke.start_browser(processes)
        browser.call("POST", "/url", {"url": page})
        smoke.until(lambda: browser.text("#tap-count") == "Taps: 0", "the page showing the tree")

        smoke.DEADLINE = PAGE_PATIENCE
        for reload in range(1, RELOADS + 1):
            browser.call("POST", "/refresh", {})
            smoke.until(lambda: browser.text("#tap-count") == "Taps: 0",
                        "the tree after reload %d of %d" % (reload, RELOADS))
        browser.click("#tap-button")
        smoke.wait_for_line(demo_lines, "tap count 1", "the click after the reloads reaching the tree")
        smoke.until(lambda: browser.text("#tap-count") == "Taps: 1", "the page showing the tap")
        print("the page came back after each of %d reloads and carried a click" % RELOADS)
        return 0
    except Exception as error:  # noqa: BLE001 - any failure ends the test with its reason
        print("chromium reload test failed: %s" % (error or type(error).__name__), file=sys.stderr)
        return 1
    finally:
        smoke.stop(browser, processes)


if __name__ == "__main__":
    sys.exit(main())
