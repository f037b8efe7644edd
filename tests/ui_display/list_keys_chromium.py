#!/usr/bin/env python3
"""The display's page script in headless Chromium, scrolling a list by the keys from a control
inside it that keeps focus (a section's button among rows of text). A small server stands in for
the display (as picture_swap_chromium.py's does): it serves the page script the display serves
(tools/ui_display/page_assets.h), with its page and style, and a tree of one list, and answers each scroll as a busy app
does, with a tree drawn before the scroll reached it (a clock's tick) and the scrolled tree after
the page has drawn that one. Page Down must leave the list where it put it: the page asks for no
reveal of the control the keys moved away from, whatever tree came in between.

Exits 77 (skipped) when Chromium or chromedriver is not installed.
"""
import http.server
import json
import sys
import threading
import urllib.parse

import chromium_smoke
import keyboard as keys
from picture_swap_chromium import display_asset

LIST_HEIGHT = 200
ROW_HEIGHT = 50
ROWS = 20


class Display:
    """The list's offset and the events the page sent, as the stand-in app has them."""

    def __init__(self):
        self.changed = threading.Condition()
        self.generation = 1
        self.offset = 0
        self.tick = 0
        self.drawn = 0
        self.events = []
        self.scrolled = []

    def _publish(self):
        self.generation += 1
        self.changed.notify_all()
        return self.generation

    def tree(self, since):
        with self.changed:
            # The page asks for the tree after the one it drew last.
            self.drawn = max(self.drawn, since)
            self.changed.notify_all()
            self.changed.wait_for(lambda: self.generation > since, timeout=10)
            return {"generation": self.generation, "html": self._html(), "width": 240, "height": 300}

    def _html(self):
        oy = self.offset
        rows = "".join(
            '<div class="v k-tableCell" data-x="0" data-y="%d" data-w="240" data-h="%d">'
            '<span class="t">Row %d%s</span></div>' % (44 + i * ROW_HEIGHT - oy, ROW_HEIGHT, i,
                                                      " at %d" % self.tick if i == 0 else "")
            for i in range(ROWS))
        return ('<div class="v k-table" id="list" data-x="0" data-y="0" data-w="240" data-h="%d" data-clip="1" '
                'data-cw="240" data-ch="%d" data-ox="0" data-oy="%d" data-kind="table" data-p="0">'
                '<div class="v k-button" id="section" role="button" tabindex="0" data-kind="button" data-p="0.0" '
                'data-x="0" data-y="%d" data-w="240" data-h="44"><span class="t">Section</span></div>%s</div>'
                % (LIST_HEIGHT, 44 + ROWS * ROW_HEIGHT, oy, -oy, rows))

    def event(self, event):
        with self.changed:
            self.events.append(event)
            end = 44 + ROWS * ROW_HEIGHT - LIST_HEIGHT
            if event.get("type") == "reveal":
                self.offset = 0
                self._publish()
            elif event.get("type") == "scroll":
                # A tree drawn before the scroll reached the app, then, once the page has drawn
                # it, the scrolled one.
                self.tick += 1
                before = self._publish()
                self.changed.wait_for(lambda: self.drawn >= before, timeout=10)
                self.offset = max(0, min(end, self.offset + float(event.get("dy", 0))))
                self.scrolled.append(self._publish())

    def seen(self):
        with self.changed:
            return list(self.events), list(self.scrolled)


def handler(display):
    # The display's own page, script and style, so that the list is laid out as the display lays it.
    assets = {"/": (display_asset("kPage", "HTML"), "text/html"),
              "/display.js": (display_asset("kScript", "JS"), "application/javascript"),
              "/display.css": (display_asset("kStyle", "CSS"), "text/css")}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            url = urllib.parse.urlparse(self.path)
            if url.path in assets:
                body, kind = assets[url.path]
            elif url.path == "/tree":
                since = int(urllib.parse.parse_qs(url.query).get("since", ["0"])[0])
                body, kind = json.dumps(display.tree(since)).encode(), "application/json"
            else:
                self.send_error(404)
                return
            chromium_smoke.answer(self, body, kind)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            display.event(json.loads(self.rfile.read(length) or b"{}"))
            self.send_response(204)
            self.end_headers()

        def log_message(self, *args):
            pass

    return Handler


def script(browser, source):
    return browser.call("POST", "/execute/sync", {"script": source, "args": []})


def check(browser, page, display):
    browser.call("POST", "/url", {"url": page})
    try:
        chromium_smoke.until(lambda: script(browser, "return !!document.getElementById('section')"), "the list drawn")
        keys.tab_to(browser, "#section", what="the section's button")
        chromium_smoke.until(lambda: any(e.get("type") == "reveal" for e in display.seen()[0]),
                             "Tab's reveal reaching the app")
        for press in (1, 2):
            keys.press(browser, keys.PAGE_DOWN)
            scrolled = chromium_smoke.until(lambda: display.seen()[1][press - 1:], "Page Down %d reaching the app" % press)
            # The scrolled tree drawn: whatever the page asks for because of it is sent before
            # the next key's scroll, in order.
            chromium_smoke.until(lambda: int(script(browser, "return document.getElementById('screen').dataset"
                                                             ".generation || '0'")) >= scrolled[0],
                                 "Page Down %d drawn" % press)
    except chromium_smoke.Failure as error:
        return [str(error)]
    events = display.seen()[0]
    first = next(i for i, e in enumerate(events) if e.get("type") == "scroll")
    failures = []
    if any(e.get("type") == "reveal" for e in events[first:]):
        failures.append("the page asked the app to bring the section's button back after Page Down scrolled the "
                        "list away from it: %r" % events[first:])
    if script(browser, "return document.activeElement.id") != "section":
        failures.append("Page Down took focus off the section's button")
    return failures


def main():
    display = Display()
    return chromium_smoke.check_local_page(handler(display),
                                           lambda browser, page: check(browser, page, display))


if __name__ == "__main__":
    sys.exit(main())
