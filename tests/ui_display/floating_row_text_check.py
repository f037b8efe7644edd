#!/usr/bin/env python3
"""screen_checks' look in headless Chromium on a drawn list and the floating debug button: the
button over the text of a row that a list at its start shows is reported; over the same row in
a list scrolled on (a scroll brought it there), and beside the text, it is not.

Exits 77 (skipped) when Chromium or chromedriver is not installed.
"""
import http.server
import sys

import chromium_smoke
import screen_checks

PAGE = (b"<!doctype html><title>rows</title>"
        b"<div id='screen' style='position:relative;width:375px;height:667px'></div>")

# A scrolling list with one row near its foot, and the button at `left`.
DRAWING = """document.getElementById('screen').innerHTML =
  '<div class="v k-table" data-cw="375" data-ch="2000" data-ox="0" data-oy="' + arguments[0] + '"' +
  ' style="position:absolute;left:0;top:0;width:375px;height:667px;overflow:hidden">' +
  '<div class="v k-tableCell" style="position:absolute;left:0;top:600px;width:375px;height:44px">' +
  '<div class="v k-label" style="position:absolute;left:16px;top:0;width:343px;height:44px">' +
  '<span class="t" style="position:absolute;inset:0;display:flex;align-items:center">Row text</span>' +
  '</div></div></div>' +
  '<div id="debug-button" class="v k-button" role="button" style="position:absolute;left:' + arguments[1] +
  'px;top:613px;width:44px;height:44px">D</div>';"""

# (what, the list's offset, the button's left edge, whether the look reports it)
CASES = [
    ("over the row text of a list at its start", 0, 10, True),
    ("over the row text of a list scrolled on", 88, 10, False),
    ("beside the row text", 0, 321, False),
]


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


def check(browser, page):
    failures = []
    browser.call("POST", "/url", {"url": page})
    for what, offset, left, reported in CASES:
        browser.call("POST", "/execute/sync", {"script": DRAWING, "args": [offset, left]})
        problems = [p for p in browser.call("POST", "/execute/sync", {"script": screen_checks._LOOK, "args": [[]]})
                    if "rests over the row text" in p]
        if bool(problems) != reported:
            failures.append("%s: %s" % (what, problems or "not reported"))
    return failures


def main():
    return chromium_smoke.check_local_page(Page, check)


if __name__ == "__main__":
    sys.exit(main())
