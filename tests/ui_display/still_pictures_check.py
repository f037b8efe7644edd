#!/usr/bin/env python3
"""screen_checks.still in headless Chromium on pictures served by a small local server: one
still on its first way when the watch starts is not drawn blank, while a picture drawn and then
loading anew, a broken one and one that never arrives are each reported as such.

Exits 77 (skipped) when Chromium or chromedriver is not installed.
"""
import http.server
import sys
import time
import urllib.parse

import chromium_smoke
import screen_checks

# A 1x1 PNG.
PICTURE = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6360f8cfc0f01f0005000201a9b1e5e40000000049454e44ae426082")


class Pictures(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/":
            body, kind = b"<!doctype html><title>pictures</title><div id='screen'></div>", "text/html"
        elif url.path == "/picture":
            time.sleep(float(query.get("delay", ["0"])[0]))
            body, kind = PICTURE, "image/png"
        else:
            self.send_error(404)
            return
        chromium_smoke.answer(self, body, kind)  # the page may move on before a slow picture

    def log_message(self, *args):
        pass


# (what, the picture's address, what the page does once the watch runs, the problem expected)
CASES = [
    ("a picture arriving during the watch", "/picture?delay=2&n=1", "", None),
    ("a picture drawn, then loading anew", "/picture?n=2",
     "setTimeout(function () { document.querySelector('#screen img').src = '/picture?delay=4&n=3'; }, 400);",
     "(drawn, then loading again)"),
    ("a broken picture", "/missing.png", "", "(broken)"),
    ("a picture that never arrives", "/picture?delay=30&n=4", "", "pictures still loading after 3 s"),
]


def check(browser, page):
    failures = []
    checks = screen_checks.ScreenChecks(browser, "still_pictures", page, chromium_smoke.until)
    for what, source, during, expected in CASES:
        browser.call("POST", "/url", {"url": page})
        # Drawn in after the page has loaded: the driver waits for a page's pictures to load.
        browser.call("POST", "/execute/sync", {"script": (
            "document.getElementById('screen').innerHTML ="
            " '<img alt=\"p\" width=\"40\" height=\"40\" src=\"' + arguments[0] + '\">';" + during),
            "args": [source]})
        try:
            checks.still(what, seconds=1.5, settle=0.3, arrival=3.0)
            problem = None
        except screen_checks.ScreenProblem as error:
            problem = str(error)
        if expected is None and problem is not None:
            failures.append("%s: reported %s" % (what, problem))
        elif expected is not None and (problem is None or expected not in problem):
            failures.append("%s: expected %r, got %r" % (what, expected, problem))
    return failures


def main():
    return chromium_smoke.check_local_page(Pictures, check)


if __name__ == "__main__":
    sys.exit(main())
