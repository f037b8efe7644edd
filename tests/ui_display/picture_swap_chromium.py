#!/usr/bin/env python3
"""The display's page script in headless Chromium, swapping a picture the app changed in place
(the home screen's connection icon) to one that is slow to arrive, as on a loaded machine. A
small server stands in for the display: it serves the page script the display serves
(tools/ui_display/page_assets.h), view trees with one picture, and every picture whose name
begins with "slow" two seconds late. In each frame until the swap is over, the picture in place
must be drawn: the old one stays until the new one has arrived. A picture switched back before
the slow one arrived stays the one shown.

Exits 77 (skipped) when Chromium or chromedriver is not installed.
"""
import http.server
import json
import os
import re
import sys
import threading
import time
import urllib.parse

import chromium_smoke

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir))
SLOW_SECONDS = 2.0
# A 1x1 PNG.
PICTURE = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6360f8cfc0f01f0005000201a9b1e5e40000000049454e44ae426082")
PAGE = (b"<!doctype html><html lang='en'><title>picture swap</title>"
        b"<div id='screen' tabindex='-1'></div><script src='/display.js' defer></script>")


def display_asset(name, delimiter):
    """One of the display's page, script and style as it serves them (kPage, kScript, kStyle with
    their raw strings' delimiters HTML, JS, CSS)."""
    with open(os.path.join(ROOT, "tools", "ui_display", "page_assets.h"), encoding="utf-8") as text:
        match = re.search(r'%s = R"%s\((.*?)\)%s";' % (name, delimiter, delimiter), text.read(), re.S)
    return match.group(1).encode()


def page_script():
    return display_asset("kScript", "JS")


class Display:
    """The trees and pictures the stand-in serves."""

    def __init__(self):
        self.changed = threading.Condition()
        self.generation = 1
        self.picture = "off"
        self.served = {}

    def show(self, picture):
        with self.changed:
            self.picture = picture
            self.generation += 1
            self.changed.notify_all()
            return self.generation

    def tree(self, since):
        with self.changed:
            self.changed.wait_for(lambda: self.generation > since, timeout=10)
            html = ('<div class="v k-image" id="icon" data-x="10" data-y="10" data-w="40" data-h="40">'
                    '<img alt="" src="/image/%s"></div>' % self.picture)
            return {"generation": self.generation, "html": html, "width": 200, "height": 100}

    def arrived(self, name):
        with self.changed:
            self.served[name] = self.served.get(name, 0) + 1

    def count(self, name):
        with self.changed:
            return self.served.get(name, 0)


def handler(display, script):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            url = urllib.parse.urlparse(self.path)
            query = urllib.parse.parse_qs(url.query)
            cache = "no-store"
            if url.path == "/":
                body, kind = PAGE, "text/html"
            elif url.path == "/display.js":
                body, kind = script, "application/javascript"
            elif url.path == "/tree":
                body = json.dumps(display.tree(int(query.get("since", ["0"])[0]))).encode()
                kind = "application/json"
            elif url.path == "/show":
                body = json.dumps(display.show(query["picture"][0])).encode()
                kind = "application/json"
            elif url.path == "/served":
                body, kind = json.dumps(display.count(query["picture"][0])).encode(), "application/json"
            elif url.path.startswith("/image/"):
                name = url.path[len("/image/"):]
                if name.startswith("slow"):
                    time.sleep(SLOW_SECONDS)
                # As the display serves them: the shipped pictures do not change while it runs.
                body, kind, cache = PICTURE, "image/png", "private, max-age=3600"
            else:
                self.send_error(404)
                return
            if not chromium_smoke.answer(self, body, kind, cache):
                return
            if url.path.startswith("/image/"):
                display.arrived(url.path[len("/image/"):])

        def do_POST(self):
            self.send_response(204)
            self.end_headers()

        def log_message(self, *args):
            pass

    return Handler


# Asks the stand-in to show each picture in turn, each once the page has drawn the tree before
# it, then looks at the picture in every frame until the page shows the last one drawn and the
# slow picture has reached the browser, and a few frames more. Returns the frames in which the
# picture in place was not drawn, and what the page showed at the end.
_WATCH = r"""
const [pictures, slow] = arguments;
const done = arguments[arguments.length - 1];
const screen = document.getElementById('screen');
const blank = [];
let frames = 0;
let lastGeneration = 0;
let after = 0;
let arrived = false;
let finished = false;
const started = performance.now();
function look() {
  frames += 1;
  const img = screen.querySelector('img');
  if (!img || !img.complete || img.naturalWidth === 0) {
    if (blank.length < 5) blank.push((img ? img.getAttribute('src') : 'no picture') + ' in frame ' + frames);
  }
  const last = '/image/' + pictures[pictures.length - 1];
  const over = finished && arrived && img && img.getAttribute('src') === last && img.complete &&
               Number(screen.dataset.generation) >= lastGeneration;
  if (over) after += 1;
  if (after >= 20 || performance.now() - started > 20000) {
    done({ blank: blank, frames: frames, shown: img ? img.getAttribute('src') : null, over: over, arrived: arrived });
    return;
  }
  requestAnimationFrame(look);
}
async function drawn(generation) {
  while (Number(screen.dataset.generation) < generation) await new Promise(function (r) { setTimeout(r, 10); });
}
async function steps() {
  for (const picture of pictures) {
    lastGeneration = await (await fetch('/show?picture=' + picture)).json();
    await drawn(lastGeneration);
  }
  finished = true;
  while (!(await (await fetch('/served?picture=' + slow)).json())) {
    await new Promise(function (r) { setTimeout(r, 50); });
  }
  // The slow picture's bytes are out; a few frames more for the page to have decoded it.
  await new Promise(function (r) { setTimeout(r, 300); });
  arrived = true;
}
requestAnimationFrame(look);
steps();
"""

# (what, the pictures shown in turn after "off", the slow one among them)
CASES = [
    ("a picture swapped for one slow to arrive", ["slow1"], "slow1"),
    ("a picture switched back before the slow one arrived", ["slow2", "off"], "slow2"),
]


def main():
    missing = chromium_smoke.missing_browser()
    if missing:
        print("skipped: %s is not installed" % missing)
        return chromium_smoke.SKIP
    display = Display()
    server, page = chromium_smoke.serve_locally(handler(display, page_script()))
    processes = []
    browser = None
    failures = []
    try:
        browser = chromium_smoke.start_browser(processes)
        browser.call("POST", "/timeouts", {"script": 60000})
        for what, pictures, slow in CASES:
            display.show("off")
            browser.call("POST", "/url", {"url": page})
            chromium_smoke.until(lambda: browser.call("POST", "/execute/sync", {"script": (
                "const img = document.querySelector('#screen img');"
                "return !!img && img.getAttribute('src') === '/image/off' && img.complete && img.naturalWidth > 0;"),
                "args": []}), "the first picture drawn")
            result = browser.call("POST", "/execute/async", {"script": _WATCH, "args": [pictures, slow]})
            if result["blank"]:
                failures.append("%s: drawn blank while the new picture was on its way (%s of %d frames)"
                                % (what, ", ".join(result["blank"]), result["frames"]))
            if not result["over"]:
                failures.append("%s: not over within 20 s: the page shows %s (the last picture drawn: /image/%s), "
                                "and the slow picture %s" % (what, result["shown"], pictures[-1],
                                                             "arrived" if result["arrived"] else "never arrived"))
    except chromium_smoke.Failure as error:
        failures.append(str(error))
    finally:
        chromium_smoke.stop(browser, processes)
        server.shutdown()
    for failure in failures:
        print("FAIL " + failure, file=sys.stderr)
    if not failures:
        print("pictures swapped without a blank frame: %s" % "; ".join(case[0] for case in CASES))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
