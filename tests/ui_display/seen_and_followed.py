"""What a person meets beyond a mouse and default colours, checked in a running browser session
(the debug screens' in touch_and_small_window.py, the home screen's in home_screen_chromium.py):

- `focus_seen_in_forced_colours`: in forced colours (a high-contrast theme, which draws no
  shadows and puts the system's colours in place of the page's) every control of the screen in
  front looks different focused from unfocused, compared pixel by pixel in screenshots; the marks
  named (page dots, radio pictures, the combo boxes' arrows) are drawn, not lost in the ground.
- `button_followed_by_finger`, `list_followed_by_finger`: a finger's drag is followed at each
  move, not only when it lifts; `cards_flicked` and `cards_by_sideways_wheel`: a quick, short
  flick turns the cards, as a sideways wheel or trackpad swipe does.
- `keys_right_after_click`: keys pressed at once after a click that opens something (a menu, a
  screen) reach what it opened.
- `typed_after_tab`: a text field reached by Tab takes typing at once.
- `button_rests_clear_of_text`: the floating debug button comes to rest over no text as drawn,
  nor a picture that carries a status, wherever the screen has a place clear of them.
- `space_scrolls`: Space on a focused long text scrolls it.
- `icon_still_with_less_motion`: with reduced motion asked for, the home screen's connection icon
  holds one picture while acceleration samples flow.
- `home_still_beneath`: while a screen or an alert covers the home screen, nothing of the home
  screen is drawn again, however the samples flow.
"""
import base64
import struct
import time
import zlib

import chromium_smoke as smoke
import keyboard as keys
import screen_checks

# --- Pictures of the page ---


def _cdp(browser, command, params):
    return browser.call("POST", "/goog/cdp/execute", {"cmd": command, "params": params})


def _pixels(png):
    """A PNG screenshot's width, height and rows of (r, g, b) tuples."""
    at, width, height, data = 8, 0, 0, b""
    while at < len(png):
        size, kind = struct.unpack(">I4s", png[at:at + 8])
        body = png[at + 8:at + 8 + size]
        at += size + 12
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            if depth != 8 or colour not in (2, 6):
                raise smoke.Failure("a screenshot of depth %d and colour type %d" % (depth, colour))
            channels = 4 if colour == 6 else 3
        elif kind == b"IDAT":
            data += body
    raw = zlib.decompress(data)
    stride = width * channels
    rows, previous, i = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = previous[x]
            c = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + ((a + b) >> 1)) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def _shot(browser, box):
    """The page's pixels inside `box` {x, y, width, height} (viewport CSS pixels)."""
    clip = dict(box, scale=1)
    data = _cdp(browser, "Page.captureScreenshot", {"format": "png", "clip": clip})["data"]
    return _pixels(base64.b64decode(data))[2]


def _differing(a, b):
    """How many pixels of two pictures of one place differ plainly."""
    return sum(1 for row_a, row_b in zip(a, b) for p, q in zip(row_a, row_b)
               if sum(abs(x - y) for x, y in zip(p, q)) > 60)


def _marked(rows):
    """How many pixels differ plainly from the picture's commonest colour."""
    counts = {}
    for row in rows:
        for p in row:
            counts[p] = counts.get(p, 0) + 1
    ground = max(counts, key=counts.get)
    return sum(n for p, n in counts.items() if sum(abs(x - y) for x, y in zip(p, ground)) > 60)


def drawn_now(browser, what):
    """The page has drawn the screens as the app has them now (on a screen that keeps changing,
    such as the home screen's icon blinking with the samples, without waiting for it to rest)."""
    served = screen_checks.server_generation(browser.checks.page_url)
    smoke.until(lambda: keys.script(browser, "return Number(document.getElementById('screen').dataset.generation || 0)")
                >= served, "the page drawing " + what)


def forced_colours(browser, on):
    _cdp(browser, "Emulation.setEmulatedMedia",
         {"features": [{"name": "forced-colors", "value": "active" if on else ""}]})
    smoke.until(lambda: keys.script(browser, "return matchMedia('(forced-colors: active)').matches") == on,
                "forced colours %s" % ("on" if on else "off"))


# The controls of the screen in front where they are drawn: each one's place in the trees and
# the part of it a person sees (inside the boxes that clip it and the window), widened by the
# ring's reach outside it.
_DRAWN_CONTROLS = """
    const [paths, reach] = arguments;
    const screen = document.getElementById('screen');
    return paths.map(function (p) {
      const el = screen.querySelector('[data-p="' + p + '"][tabindex="0"]');
      if (!el) return null;
      const r = el.getBoundingClientRect();
      let box = { left: r.left - reach, top: r.top - reach, right: r.right + reach, bottom: r.bottom + reach };
      for (let a = el.parentElement; a; a = a.parentElement) {
        if (a !== screen && !/hidden|clip|auto|scroll/.test(getComputedStyle(a).overflow)) continue;
        const c = a.getBoundingClientRect();
        box = { left: Math.max(box.left, c.left), top: Math.max(box.top, c.top), right: Math.min(box.right, c.right),
                bottom: Math.min(box.bottom, c.bottom) };
        if (a === screen) break;
      }
      box = { left: Math.max(box.left, 0), top: Math.max(box.top, 0),
              right: Math.min(box.right, document.documentElement.clientWidth),
              bottom: Math.min(box.bottom, document.documentElement.clientHeight) };
      const seen = { left: Math.max(box.left, r.left), right: Math.min(box.right, r.right),
                     top: Math.max(box.top, r.top), bottom: Math.min(box.bottom, r.bottom) };
      if (seen.right - seen.left < 4 || seen.bottom - seen.top < 4) return null;
      return { path: p, name: (el.getAttribute('aria-label') || el.textContent || '').trim().slice(0, 40),
               x: Math.floor(box.left), y: Math.floor(box.top), width: Math.ceil(box.right - box.left) - 1,
               height: Math.ceil(box.bottom - box.top) - 1, size: r.width + r.height };
    });
"""

_FOCUS = """
    const [path] = arguments;
    const screen = document.getElementById('screen');
    const el = path === null ? screen : screen.querySelector('[data-p="' + path + '"][tabindex="0"]');
    el.focus({ preventScroll: true });
    return document.activeElement === el;
"""

_HOLD = "const s = document.getElementById('screen'); if (arguments[0]) s.dataset.hold = '1'; else delete s.dataset.hold;"


def focus_seen_in_forced_colours(browser, what, marks=()):
    """In forced colours every control of the screen in front that is drawn looks different
    focused from unfocused (its ring seen in the pixels, not in the style sheet), and each mark
    of `marks` (CSS selectors) is drawn apart from its ground. Returns the controls compared."""
    drawn_now(browser, what)
    forced_colours(browser, True)
    keys.script(browser, _HOLD, True)
    try:
        time.sleep(0.3)
        paths = smoke.until(lambda: keys.script(browser, keys._CONTROLS) or None, "controls on " + what)
        controls = [c for c in keys.script(browser, _DRAWN_CONTROLS, paths, 7) if c]
        if not controls:
            raise smoke.Failure("%s: no control drawn: this check proves nothing" % what)
        unseen = []
        for control in controls:
            box = {k: control[k] for k in ("x", "y", "width", "height")}
            keys.script(browser, _FOCUS, None)
            plain = _shot(browser, box)
            if not keys.script(browser, _FOCUS, control["path"]):
                raise smoke.Failure("%s: %r takes no focus" % (what, control["name"]))
            ringed = _shot(browser, box)
            changed = _differing(plain, ringed)
            if changed < max(16, control["size"] / 2):
                unseen.append("%r (%d pixels changed)" % (control["name"], changed))
        if unseen:
            raise smoke.Failure("%s, forced colours: focus cannot be seen on %s" % (what, ", ".join(unseen)))
        lost = []
        for css in marks:
            box = keys.script(browser, """
                const r = document.querySelector(arguments[0]).getBoundingClientRect();
                return { x: Math.floor(r.left), y: Math.floor(r.top), width: Math.ceil(r.width), height: Math.ceil(r.height) };""",
                              css)
            if _marked(_shot(browser, box)) < 8:
                lost.append(css)
        if lost:
            raise smoke.Failure("%s, forced colours: nothing of %s is drawn apart from its ground" % (what, lost))
        return [c["name"] for c in controls]
    finally:
        keys.script(browser, _FOCUS, None)
        keys.script(browser, _HOLD, False)
        forced_colours(browser, False)


# --- A finger ---


def _touch(browser, kind, x=None, y=None, at=None):
    """A finger's touch; `at` is when it happened (seconds since the epoch), else now."""
    params = {"type": kind, "touchPoints": [] if x is None else [{"x": x, "y": y}]}
    if at is not None:
        params["timestamp"] = at
    _cdp(browser, "Input.dispatchTouchEvent", params)


def _centre(browser, css):
    return smoke.until(lambda: keys.script(browser, smoke.Browser._CENTRE, "css", css), "finding " + css)


def _left_top(browser, css):
    return keys.script(browser, "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                                "return [r.left, r.top];", css)


def button_followed_by_finger(browser):
    """A finger puts the debug button down step by step across the screen: after each move, before
    the finger lifts, the button is drawn under it."""
    browser.checks.at_rest("the debug button")
    x, y = _centre(browser, "#debug-button")
    start = _left_top(browser, "#debug-button")
    _touch(browser, "touchStart", x, y)
    try:
        for step in range(1, 7):
            wanted = (start[0] + 30 * step, start[1] - 40 * step)
            _touch(browser, "touchMove", x + 30 * step, y - 40 * step)
            try:
                smoke.until(lambda: max(abs(a - b) for a, b in zip(_left_top(browser, "#debug-button"), wanted)) < 2,
                            "the debug button following the finger")
            except smoke.Failure:
                raise smoke.Failure("the debug button is drawn at %r after the finger's move %d, not under the finger "
                                    "at %r" % (_left_top(browser, "#debug-button"), step, wanted))
    finally:
        _touch(browser, "touchEnd")
    browser.checks.at_rest("the debug button, let go")


def _offset(browser, css):
    return float(keys.script(browser, "const el = document.querySelector(arguments[0]);"
                                      "return el ? el.dataset.oy || '0' : null;", css) or 0)


def list_followed_by_finger(browser, css, what):
    """A finger drags the list `css` up step by step: after each move, before the finger lifts, the
    list has moved with it."""
    x, y = _centre(browser, css)
    # From the list's start, with room to follow the finger all the way.
    _touch(browser, "touchStart", x, y - 100)
    _touch(browser, "touchMove", x, y + 100)
    _touch(browser, "touchEnd")
    browser.checks.at_rest(what)
    start = _offset(browser, css)
    room = float(keys.script(browser, "const d = document.querySelector(arguments[0]).dataset; return d.ch - d.h;", css))
    if room - start < 75:
        raise smoke.Failure("%s, scrolled to %g of %g: this check proves nothing" % (what, start, room))
    _touch(browser, "touchStart", x, y)
    try:
        for step in range(1, 4):
            _touch(browser, "touchMove", x, y - 25 * step)
            try:
                smoke.until(lambda: abs(_offset(browser, css) - (start + 25 * step)) < 1, "%s following" % what)
            except smoke.Failure:
                raise smoke.Failure("%s is scrolled to %g after the finger's move %d, not %g with the finger"
                                    % (what, _offset(browser, css), step, start + 25 * step))
    finally:
        _touch(browser, "touchEnd")
    browser.checks.at_rest(what + ", let go")


_CARD_PAGE = """
    const dots = Array.from(document.querySelectorAll('#upper-pages .dot'));
    return dots.length ? dots.findIndex(function (d) { return d.classList.contains('current'); }) : null;
"""


def cards_flicked(browser):
    """A quick three-step flick of 120 px to the left turns the cards to the next page (120 px is a
    third of a page: slow, it would fall back); one to the right turns them back."""
    smoke.until(lambda: keys.script(browser, _CARD_PAGE) == 0, "the cards on their first page")
    for dx, page in ((-120, 1), (120, 0)):
        x, y = _centre(browser, "#peripherals")
        # A finger's pace, whatever the pace of this machine: a move each 16 ms, lifted at once.
        start = time.time()
        _touch(browser, "touchStart", x, y, at=start)
        for step in range(1, 4):
            _touch(browser, "touchMove", x + dx * step / 3, y, at=start + 0.016 * step)
        _touch(browser, "touchEnd", at=start + 0.056)
        try:
            smoke.until(lambda: keys.script(browser, _CARD_PAGE) == page, "the flick turning the cards")
        except smoke.Failure:
            raise smoke.Failure("a quick flick of %d px leaves the cards on page %r, not %d"
                                % (dx, keys.script(browser, _CARD_PAGE), page + 1))


def cards_by_sideways_wheel(browser):
    """A sideways wheel or trackpad swipe over the cards turns one page each way."""
    x, y = _centre(browser, "#peripherals")
    _cdp(browser, "Input.dispatchMouseEvent", {"type": "mouseMoved", "x": x, "y": y})
    for dx, page in ((300, 1), (-300, 0)):
        _cdp(browser, "Input.dispatchMouseEvent", {"type": "mouseWheel", "x": x, "y": y, "deltaX": dx, "deltaY": 0})
        try:
            smoke.until(lambda: keys.script(browser, _CARD_PAGE) == page, "the wheel turning the cards")
        except smoke.Failure:
            raise smoke.Failure("a sideways wheel of %d over the cards leaves them on page %r, not %d"
                                % (dx, keys.script(browser, _CARD_PAGE), page + 1))
        # The next turn is another swipe, not the momentum of this one.
        time.sleep(0.4)


# --- The keyboard ---


def click_then_keys_at_once(browser, css, *pressed, using="css"):
    """A click on what `css` (or an XPath) finds and then `pressed`, in one go: the keys go before
    the page has drawn anything the click opens."""
    x, y = smoke.until(lambda: keys.script(browser, smoke.Browser._CENTRE, using, css), "finding " + css)
    pause = {"type": "pause", "duration": 0}
    pointer = [{"type": "pointerMove", "x": x, "y": y, "origin": "viewport"},
               {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
    typed = []
    for key in pressed:
        typed += [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]
    browser.call("POST", "/actions", {"actions": [
        {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
         "actions": pointer + [pause] * len(typed)},
        {"type": "key", "id": "keys", "actions": [pause] * len(pointer) + typed}]})


def tab_after_click_reaches(browser, css, what, opened, close, dialog, before=None, using="css"):
    """A click on what `css` (or an XPath) finds opens a dialog (`dialog`) or a screen: `before()`
    shows what it is on, `opened()` waits for what it opens, `close()` closes that. Opened by a
    click alone, focus starts on a control of it; opened by a click with Tab pressed at once,
    focus is on the control after that one: the Tab waited for what the click opened."""
    wanted = None
    for with_tab in (False, True):
        if before:
            before()
        start = keys.focused(browser)
        click_then_keys_at_once(browser, css, *((keys.TAB,) if with_tab else ()), using=using)
        opened()
        last = [None]

        def settled():
            # Focus inside what opened, the same at two looks a moment apart.
            time.sleep(0.3)
            now = keys.focused(browser)
            if not now or not now["inside"] or (dialog and not now["dialog"]) or \
                    (not dialog and start and now["path"] == start["path"]):
                last[0] = None
                return None
            same = last[0] and last[0]["path"] == now["path"]
            last[0] = now
            return now if same else None
        now = smoke.until(settled, "focus in " + what)
        order = keys.script(browser, keys._CONTROLS)
        if not with_tab:
            if now["path"] not in order:
                raise smoke.Failure("%s opens with focus on %r, outside it" % (what, now["name"]))
            wanted = order[(order.index(now["path"]) + 1) % len(order)]
        elif now["path"] != wanted:
            raise smoke.Failure("%s: Tab pressed right after the click left focus on %r (%s), not on the control "
                                "after the one it opens with (%s)" % (what, now["name"], now["path"], wanted))
        close()
    return wanted


_FIELD_TEXT = """
    const el = document.querySelector(arguments[0]);
    const t = el && el.querySelector('.t, pre');
    return t ? (t.classList.contains('ph') ? '' : t.textContent) : null;
"""


BACKSPACE = "\ue003"


def typed_after_tab(browser, css, typed, what, took=None):
    """Tab reaches the text field `css` (not being edited), and the keys `typed` at once change its
    text as in a browser's own field: at its end, or as `took(before, now)` says the field takes
    them; the field is still heard as a text box."""
    keys.tab_to(browser, css, what=what)
    if keys.script(browser, "return document.querySelector(arguments[0]).classList.contains('focused')", css):
        raise smoke.Failure("%s is being edited before any key: this check proves nothing" % what)
    heard = keys.accessible(browser, css)
    if heard["role"] != "textbox" or heard.get("readonly"):
        raise smoke.Failure("%s, reached by Tab, is announced as %r" % (what, heard))
    before = keys.script(browser, _FIELD_TEXT, css)
    if took is None:
        wanted = before
        for key in typed:
            wanted = wanted[:-1] if key == BACKSPACE else wanted + key
        took = lambda _, now: now == wanted  # noqa: E731
    browser.type_keys("".join(typed))
    try:
        smoke.until(lambda: took(before, keys.script(browser, _FIELD_TEXT, css)), "typing into " + what)
    except smoke.Failure:
        raise smoke.Failure("%s reached by Tab, then %r typed, shows %r (before: %r)"
                            % (what, typed, keys.script(browser, _FIELD_TEXT, css), before))
    if keys.accessible(browser, css)["role"] != "textbox":
        raise smoke.Failure("%s, typed into, is announced as %r" % (what, keys.accessible(browser, css)))


def no_violations(browser, what):
    """axe-core finds no violation on the long log's screen. The floating button lies over its
    text's box wherever it rests (the text scrolls from under it), which leaves the contrast of
    some lines undecided: the violations are what count."""
    browser.checks.at_rest(what)
    browser.checks._inject()
    found = browser.call("POST", "/execute/async", {"script": screen_checks._AXE_RUN, "args": [screen_checks.RULES]})
    wrong = [(v["id"], [n["target"] for n in v["nodes"]]) for v in found.get("violations", [])
             if v["id"] not in screen_checks.ALLOWED]
    if found.get("error") or wrong:
        raise smoke.Failure("%s: %s" % (what, found.get("error") or wrong))


def space_scrolls(browser, css, what):
    """Space on the focused long text `css` scrolls it down."""
    keys.tab_to(browser, css, what=what)
    keys.script(browser, "document.querySelector(arguments[0]).scrollTop = 0", css)
    keys.press(browser, keys.SPACE)
    try:
        smoke.until(lambda: keys.script(browser, "return document.querySelector(arguments[0]).scrollTop", css) > 0,
                    "Space scrolling " + what)
    except smoke.Failure:
        raise smoke.Failure("Space on %s, focused, does not scroll it" % what)


# --- The floating button at rest ---

# Where the debug button is, what text drawn to be read (a label's, a long text's, a picture that
# says something such as a status mark) lies under it, and how many places along the edges (each
# as the button, 10 points in) are clear of every such text and of every control but a scrolling
# list's rows and a box that only scrolls: a text counts as far as its letters are drawn, a picture
# all of it, inside the boxes that clip them.
_OVER_TEXT = """
    const screen = document.getElementById('screen');
    const s = screen.getBoundingClientRect();
    const button = document.getElementById('debug-button');
    const b = button.getBoundingClientRect();
    function clipped(el, r) {
      let box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      for (let a = el.parentElement; a && a !== screen; a = a.parentElement) {
        if (!/hidden|clip|auto|scroll/.test(getComputedStyle(a).overflow)) continue;
        const c = a.getBoundingClientRect();
        box = { left: Math.max(box.left, c.left), top: Math.max(box.top, c.top), right: Math.min(box.right, c.right),
                bottom: Math.min(box.bottom, c.bottom) };
      }
      return box.right - box.left >= 0.5 && box.bottom - box.top >= 0.5 ? box : null;
    }
    const texts = [];
    for (const t of screen.querySelectorAll('.k-label > .t, .k-web pre')) {
      if (button.contains(t) || t.closest('[inert]') || getComputedStyle(t).visibility === 'hidden') continue;
      const node = t.firstChild;
      if (!node || node.nodeType !== 3 || !node.data.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(t);
      for (const line of range.getClientRects()) {
        const box = clipped(t, line);
        if (box && line.width >= 0.5) texts.push({ box: box, text: node.data.trim().slice(0, 40) });
      }
    }
    // A picture that says something (a diagnostics row's ✗) is read as a text is: all of it.
    for (const p of screen.querySelectorAll('[role="img"][aria-label]')) {
      if (button.contains(p) || p.closest('[inert]') || getComputedStyle(p).visibility === 'hidden') continue;
      const box = clipped(p, p.getBoundingClientRect());
      if (box) texts.push({ box: box, text: 'the picture "' + p.getAttribute('aria-label') + '"' });
    }
    const controls = Array.from(screen.querySelectorAll('[tabindex="0"]')).filter(function (c) {
      // Not a box that only scrolls (a list, a pager, a long text), nor a row of a list.
      return !button.contains(c) && !c.closest('[inert]') && c.dataset.cw === undefined && c.tagName !== 'PRE' &&
             !c.parentElement.closest('[data-cw]:not([data-paging])');
    }).map(function (c) { return clipped(c, c.getBoundingClientRect()); }).filter(Boolean);
    function over(r, boxes) {
      return boxes.filter(function (o) {
        return Math.min(o.right, r.right) - Math.max(o.left, r.left) > 0.5 &&
               Math.min(o.bottom, r.bottom) - Math.max(o.top, r.top) > 0.5;
      });
    }
    const under = over({ left: b.left, top: b.top, right: b.right, bottom: b.bottom },
                       texts.map(function (t) { return t.box; }));
    let clear = 0;
    const m = 10, w = b.width, h = b.height;
    for (let x = s.left + m; x <= s.right - m - w + 0.5; x += 8) {
      for (const y of [s.top + m, s.bottom - m - h]) {
        const r = { left: x, top: y, right: x + w, bottom: y + h };
        if (!over(r, texts.map(function (t) { return t.box; })).length && !over(r, controls).length) ++clear;
      }
    }
    for (let y = s.top + m; y <= s.bottom - m - h + 0.5; y += 8) {
      for (const x of [s.left + m, s.right - m - w]) {
        const r = { left: x, top: y, right: x + w, bottom: y + h };
        if (!over(r, texts.map(function (t) { return t.box; })).length && !over(r, controls).length) ++clear;
      }
    }
    return { under: texts.filter(function (t) { return under.indexOf(t.box) >= 0; }).map(function (t) { return t.text; }),
             clear: clear, at: [Math.round(b.left - s.left), Math.round(b.top - s.top)] };
"""


def _settled(browser):
    last = [None]

    def still():
        time.sleep(0.3)
        now = _left_top(browser, "#debug-button")
        same = now == last[0]
        last[0] = now
        return now if same else None
    return smoke.until(still, "the debug button coming to rest")


def rests_clear_of_text(browser, what, new_screen=True):
    """The debug button, at rest, lies over no drawn text, the screen having places clear of it.
    On a `new_screen` it may still move off what the screen put under it."""
    if new_screen:
        browser.checks.at_rest(what)
    _settled(browser)
    seen = keys.script(browser, _OVER_TEXT)
    if not seen["clear"]:
        raise smoke.Failure("%s: no place is clear of the drawn text: this check proves nothing" % what)
    if seen["under"]:
        raise smoke.Failure("%s: the debug button rests at %r over the text %r, though %d places along the edges "
                            "are clear of it" % (what, seen["at"], seen["under"], seen["clear"]))


def dropped_clear_of_text(browser, what, drops):
    """The debug button dropped at each of `drops` (fractions of the screen across and down) comes
    to rest over no drawn text."""
    screen = keys.script(browser, "const r = document.getElementById('screen').getBoundingClientRect();"
                                  "return [r.left, r.top, r.width, r.height];")
    # No control keeps focus, which a list would scroll back into sight under the resting button.
    keys.script(browser, _FOCUS, None)
    browser.checks.at_rest(what)
    for fx, fy in drops:
        _settled(browser)
        x, y = _centre(browser, "#debug-button")
        to = (screen[0] + 40 + fx * (screen[2] - 80), screen[1] + 30 + fy * (screen[3] - 60))
        _touch(browser, "touchStart", x, y)
        for step in range(1, 5):
            _touch(browser, "touchMove", x + (to[0] - x) * step / 4, y + (to[1] - y) * step / 4)
        # Held still before the lift: a drop, not a throw.
        time.sleep(0.2)
        _touch(browser, "touchEnd")
        rests_clear_of_text(browser, "%s, dropped at %r" % (what, (fx, fy)), new_screen=False)


# --- Less motion ---

_ICON = """
    const i = document.querySelector('#connection-icon img');
    return i ? decodeURIComponent(i.getAttribute('src').split('/').pop()) : null;
"""


def icon_still_with_less_motion(browser, seconds=2.5):
    """With reduced motion asked for, the connection icon of a connected home screen holds the
    connected picture while acceleration samples flow; without, it blinks with them."""
    def pictures():
        seen = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            seen.append(keys.script(browser, _ICON))
            time.sleep(0.1)
        return seen
    if len(set(pictures())) < 2:
        raise smoke.Failure("the connection icon does not blink with the samples: this check proves nothing")
    _cdp(browser, "Emulation.setEmulatedMedia", {"features": [{"name": "prefers-reduced-motion", "value": "reduce"}]})
    try:
        # The page tells the display, which draws the next frames without the blink: on a busy
        # machine that takes longer than a fixed pause. It has taken once a whole window shows
        # the icon still; the window after it must too.
        settle_until = time.monotonic() + 15
        while set(pictures()) != {"connected"}:
            if time.monotonic() > settle_until:
                break
        seen = set(pictures())
        if seen != {"connected"}:
            raise smoke.Failure("with reduced motion asked for, the connection icon shows %r while samples flow"
                                % sorted(p or "nothing" for p in seen))
    finally:
        _cdp(browser, "Emulation.setEmulatedMedia", {"features": [{"name": "prefers-reduced-motion", "value": ""}]})


def _icon_blinks(browser, what, seconds=2.5):
    """The connection icon shows two pictures within `seconds` (samples flow), tried for up to
    the checks' deadline."""
    end = time.monotonic() + smoke.DEADLINE
    while time.monotonic() < end:
        seen = set()
        window = time.monotonic() + seconds
        while time.monotonic() < window:
            seen.add(keys.script(browser, _ICON))
            time.sleep(0.1)
        if len(seen) >= 2:
            return
    raise smoke.Failure("%s: the connection icon does not blink with the samples: this check proves nothing" % what)


# Watches the page for changes of what lies beneath the screen in front: each change of an element
# out of reach (inert), or of the elements beneath it. Null while the home screen is not covered.
_WATCH_COVERED = """
    const icon = document.getElementById('connection-icon');
    if (!icon || !icon.closest('[inert]')) return null;
    if (window.coveredWatch) window.coveredWatch.disconnect();
    const seen = window.coveredChanges = [];
    const beneath = function (node) {
      const el = node && (node.nodeType === 1 ? node : node.parentElement);
      return !!el && !!el.closest('[inert]');
    };
    const name = function (node) {
      const el = node.nodeType === 1 ? node : node.parentElement;
      const named = el && el.closest('[id]');
      return el ? (named ? '#' + named.id + ' ' : '') + el.tagName.toLowerCase() : '?';
    };
    window.coveredWatch = new MutationObserver(function (records) {
      records.forEach(function (r) {
        const nodes = Array.from(r.addedNodes).concat(Array.from(r.removedNodes));
        if (beneath(r.target) || nodes.some(function (n) { return n.nodeType === 1 && n.matches('[inert], [inert] *'); })) {
          seen.push(name(r.target) + ': ' + r.type + (r.attributeName ? ' ' + r.attributeName : ''));
        }
      });
    });
    window.coveredWatch.observe(document.getElementById('screen'),
                                { attributes: true, childList: true, characterData: true, subtree: true });
    return true;
"""

_COVERED_CHANGES = """
    const late = window.coveredWatch.takeRecords();
    window.coveredWatch.disconnect();
    return { changes: window.coveredChanges, late: late.length,
             covered: !!document.getElementById('connection-icon') &&
                      !!document.getElementById('connection-icon').closest('[inert]') };
"""


def home_still_beneath(browser, what, cover, seconds=4.0, meanwhile=None):
    """While samples blink the connection icon, `cover()` opens `what` over the home screen; for
    `seconds` after, nothing of the home screen beneath it (inert, hidden) is drawn again: no one
    sees it, and a screen reader is not told of it. `meanwhile(seconds)`, when given, changes what
    covers it all that time: the page draws those changes, and still nothing beneath."""
    _icon_blinks(browser, "before " + what)
    cover()
    smoke.until(lambda: keys.script(browser, _WATCH_COVERED), "%s covering the home screen" % what)
    if meanwhile:
        meanwhile(seconds)
    else:
        time.sleep(seconds)
    found = keys.script(browser, _COVERED_CHANGES)
    if not found["covered"]:
        raise smoke.Failure("%s went before the home screen beneath it was watched for %.0f s" % (what, seconds))
    if found["changes"] or found["late"]:
        changes = found["changes"]
        raise smoke.Failure("beneath %s, the home screen was drawn again %d times in %.0f s: %r"
                            % (what, len(changes) + found["late"], seconds, changes[:8]))


# --- The sessions ---


def debug_screens(flow):
    """The debug demo's screens: the host app, the version alert, the diagnostics, the debug
    options, a long log and the composer, each as the checks above meet it."""
    browser = flow.browser
    text = "//span[normalize-space(text())='%s']"
    smoke.until(lambda: browser.text("#host-app") == "The host app", "the page showing the app")
    focus_seen_in_forced_colours(browser, "the host app")
    button_followed_by_finger(browser)
    dropped_clear_of_text(browser, "the host app", [(0.5, 0.5)])

    def escape_alert():
        keys.press(browser, keys.ESCAPE)
        flow.showing("other")
    tab_after_click_reaches(browser, "#debug-button", "the version alert", lambda: flow.showing("AlertController"),
                            escape_alert, dialog=True)

    def open_alert():
        flow.click_css("#debug-button")
        flow.showing("AlertController")

    def done():
        flow.click_css("#diagnostics-done")
        flow.showing("other")
    tab_after_click_reaches(browser, text % "Diagnose hardware", "the diagnostics",
                            lambda: flow.showing("TSDiagnosticsViewController"), done, dialog=False,
                            before=open_alert, using="xpath")

    open_alert()
    focus_seen_in_forced_colours(browser, "the version alert")
    flow.click_text("Diagnose hardware")
    flow.showing("TSDiagnosticsViewController")
    smoke.until(lambda: len(flow.find_all("css selector", "[id=diagnose-title]")) == 10, "ten health checks")
    # At its start the list's last rows lie where the button rests: their ✗ marks too.
    rests_clear_of_text(browser, "the diagnostics, the list at its start")
    focus_seen_in_forced_colours(browser, "the diagnostics")
    list_followed_by_finger(browser, "#diagnostics-table", "the diagnostics list")
    dropped_clear_of_text(browser, "the diagnostics", [(0.5, 0.5), (0, 1), (1, 0.75)])
    browser.look("the diagnostics, the debug button dropped", needs=["#diagnostics-done"])
    done()

    open_alert()
    flow.click_text("Debug options")
    flow.showing("TSDebugOptionsViewController")
    focus_seen_in_forced_colours(browser, "the debug options")
    flow.click_css("#log-list")
    flow.showing("TSSelectLogViewController")
    # Put down at the bottom left, where the long log's lines will lie.
    dropped_clear_of_text(browser, "the log list", [(0, 1)])
    if _left_top(browser, "#debug-button")[0] > _centre(browser, "#screen")[0]:
        raise smoke.Failure("the debug button dropped at the bottom left of the log list rests on its right")
    flow.click_css("#log-row-2")
    flow.showing("TSViewLogViewController")
    smoke.until(lambda: "line 300" in browser.text("#log-text pre"), "the long log's text")
    rests_clear_of_text(browser, "the long log, opened with the debug button over its lines")
    space_scrolls(browser, "#log-text pre", "the long log")
    no_violations(browser, "the long log, scrolled by Space")

    flow.click_css("#log-share")
    flow.showing("AlertController")
    flow.click_text("Attach")
    flow.showing("MailComposeViewController")
    # The message's editing begins with its invitation to write selected: the key takes its place.
    typed_after_tab(browser, "#mail-body", ["q"], "the composer's message",
                    lambda before, now: "\nq\n" in now and "\nq\n" not in before and "Please enter" not in now)
    browser.look("the composer, typed into after Tab", needs=["#mail-cancel"])
    flow.click_css("#mail-cancel")
    flow.showing("TSViewLogViewController")
    flow.click_css("#debug-back")
    flow.showing("TSSelectLogViewController")
    flow.click_css("#debug-back")
    flow.showing("TSDebugOptionsViewController")
    flow.click_css("#debug-close")
    flow.showing("other")


def home_screens(browser, open_from_menu):
    """The home screen of a connected, enrolled case: focus in forced colours on the home screen
    and the power-management screen, the cards flicked and turned by a sideways wheel, Tab at once
    after a click on Menu, the connection icon held still for less motion, and typing into the
    power-management field reached by Tab. `open_from_menu(entry)` opens a screen from the menu."""
    focus_seen_in_forced_colours(browser, "home", marks=[
        "#upper-pages .dot:not(.current)", "#card-idTech4880 .k-image[data-w='16'] img"])
    cards_flicked(browser)
    cards_by_sideways_wheel(browser)

    def menu_open():
        smoke.until(lambda: keys.script(browser, "return !!document.querySelector('#screen [role=alertdialog]')"),
                    "the menu")

    def menu_closed():
        keys.press(browser, keys.ESCAPE)
        smoke.until(lambda: not keys.script(browser, "return !!document.querySelector('#screen [role=alertdialog]')"),
                    "the menu closing")
    tab_after_click_reaches(browser, "#menu", "the menu", menu_open, menu_closed, dialog=True)
    icon_still_with_less_motion(browser)

    open_from_menu("Power Management")
    smoke.until(lambda: browser.find("#apply"), "the power-management screen")
    focus_seen_in_forced_colours(browser, "power management", marks=["#basic-radio img", "#advance-radio img"])
    typed_after_tab(browser, "#tablet-battery-low", [BACKSPACE, "5"], "the phone's low level field")
    browser.look("power management, typed into after Tab", needs=["#power-cancel"])
    browser.click("#power-cancel")
    smoke.until(lambda: not keys.script(browser, smoke.Browser._CENTRE, "css", "#apply"), "the screen cancelled")
