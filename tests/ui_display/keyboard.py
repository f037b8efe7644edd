"""A person who uses the keyboard alone: Tab, Enter, Space and Escape, nothing else.

- `tab_through` presses Tab round the whole screen once and checks what a keyboard user meets:
  every control of the layer on top is reached, once, in reading order (down the screen, and
  along a row from the left); nothing beneath an alert or a screen over another takes focus;
  the focused control shows a ring.
- `tab_to` presses Tab until the control wanted has focus; `press` presses keys.
- `in_dialog` and `focused` tell where focus is: an alert takes focus when it opens and gives it
  back to the control it came from when it closes.
"""
import json
import time

from chromium_smoke import Failure, until  # noqa: F401 (Failure is raised by the callers too)

TAB = "\ue004"
ENTER = "\ue007"
SPACE = " "
ESCAPE = "\ue00c"
NAMES = {TAB: "Tab", ENTER: "Enter", SPACE: "Space", ESCAPE: "Escape"}

# Where focus is: the control, how it is drawn and where it lies.
_FOCUSED = """
    const el = document.activeElement;
    const screen = document.getElementById('screen');
    if (!el || el === document.body || el === document.documentElement) return null;
    const r = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    let scroller = null;
    for (let a = el.parentElement; a && a !== screen; a = a.parentElement) {
      if (a.dataset.cw !== undefined) { scroller = a.dataset.p || a.id || 'list'; break; }
    }
    return { id: el.id || '', path: el.dataset.p || '', screen: el === screen, inside: screen.contains(el) && el !== screen,
             role: el.getAttribute('role') || '', name: (el.getAttribute('aria-label') || el.textContent || '').trim(),
             inert: !!el.closest('[inert]'), hidden: !!el.closest('[aria-hidden=true]'),
             ring: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0,
             dialog: !!el.closest('[role=alertdialog], [role=dialog]'), scroller: scroller,
             top: r.top, bottom: r.bottom, left: r.left };
"""

# The controls a keyboard user must reach on the screen shown now: those of the top layer.
_CONTROLS = """
    const screen = document.getElementById('screen');
    return Array.from(screen.querySelectorAll('[tabindex="0"]')).filter(function (el) {
      const r = el.getBoundingClientRect();
      return !el.closest('[inert]') && r.width > 0 && r.height > 0;
    }).map(function (el) { return el.dataset.p; });
"""

_MATCHES = """
    const [css, text] = arguments;
    const el = document.activeElement;
    if (!el || el === document.body) return false;
    if (css && !el.matches(css)) return false;
    if (text !== null && (el.getAttribute('aria-label') || el.textContent || '').trim() !== text) return false;
    return true;
"""


def script(browser, source, *args):
    return browser.call("POST", "/execute/sync", {"script": source, "args": list(args)})


def press(browser, *keys):
    """Presses each key in turn (down and up), with a moment for the page between them."""
    for key in keys:
        browser.type_keys(key)
        time.sleep(0.15)


def focused(browser):
    return script(browser, _FOCUSED)


def tab_to(browser, css=None, text=None, what=None, limit=60):
    """Tab until the focused control matches a CSS selector and/or shows (or is named) `text`."""
    for _ in range(limit):
        if script(browser, _MATCHES, css, text):
            return focused(browser)
        press(browser, TAB)
    raise Failure("Tab never reached %s (stuck at %r)" % (what or css or text, focused(browser)))


def _same_row(a, b):
    return min(a["bottom"], b["bottom"]) - max(a["top"], b["top"]) > 0.5 * min(a["bottom"] - a["top"], b["bottom"] - b["top"])


def tab_through(browser, what):
    """Tab round the screen shown now, once: returns the names of the controls in the order met."""
    wanted = set(until(lambda: script(browser, _CONTROLS) or None, "controls on " + what))
    met = []
    names = []
    for _ in range(len(wanted) + 6):
        press(browser, TAB)
        now = focused(browser)
        if not now or not now["inside"]:
            continue
        if now["inert"] or now["hidden"]:
            raise Failure("%s: Tab reached %r beneath what covers it" % (what, now["name"]))
        if not now["ring"]:
            raise Failure("%s: the focused control %r shows no ring" % (what, now["name"]))
        if met and now["path"] == met[0]["path"]:
            break
        met.append(now)
        names.append(now["name"])
    paths = [m["path"] for m in met]
    # The round from the control the page starts on: the first in the page's order.
    order = script(browser, _CONTROLS)
    first = next((i for i, m in enumerate(met) if order and m["path"] == order[0]), 0)
    met = met[first:] + met[:first]
    names = [m["name"] for m in met]
    if len(set(paths)) != len(paths):
        raise Failure("%s: Tab met a control twice before coming round: %r" % (what, names))
    missing = wanted - set(paths)
    if missing:
        raise Failure("%s: Tab never reached the controls at %r (met %r)" % (what, sorted(missing), names))
    # Reading order: down the screen, and from the left along a row. A list's rows read in their
    # own order among themselves, wherever its scrolling has them.
    for a, b in zip(met, met[1:]):
        if a["scroller"] or b["scroller"]:
            continue
        if _same_row(a, b):
            if b["left"] < a["left"] - 1:
                raise Failure("%s: Tab went left along a row, from %r to %r" % (what, a["name"], b["name"]))
        elif b["top"] < a["top"] - 1:
            raise Failure("%s: Tab went up the screen, from %r to %r (%r)" % (what, a["name"], b["name"], names))
    return names


def activate(browser, css=None, text=None, what=None, key=ENTER):
    """Tab to a control and use it with Enter (or Space)."""
    tab_to(browser, css, text, what)
    press(browser, key)


def in_dialog(browser, what):
    """Focus is on a control of the alert shown now."""
    return until(lambda: (focused(browser) or {}).get("dialog"), "focus moving into " + what)


def back_on(browser, css=None, text=None, what=None):
    """Focus is back on the control an alert or a screen was opened from."""
    return until(lambda: script(browser, _MATCHES, css, text), "focus back on " + (what or css or text))


# The keys that move within a control: along a page control's dots, or through a long text.
LEFT, RIGHT = "\ue012", "\ue014"
PAGE_DOWN, END, HOME = "\ue00f", "\ue010", "\ue011"


def _cdp(browser, command, params):
    return browser.call("POST", "/goog/cdp/execute", {"cmd": command, "params": params})


def accessible(browser, css):
    """What Chromium's accessibility tree says of the first element `css` finds, as a screen
    reader hears it: {"role", "name", and each state the tree gives, e.g. "focusable",
    "disabled", "selected"}; None when nothing matches."""
    found = _cdp(browser, "Runtime.evaluate", {"expression": "document.querySelector(%s)" % json.dumps(css)})
    handle = found.get("result", {}).get("objectId")
    if not handle:
        return None
    try:
        node = _cdp(browser, "Accessibility.getPartialAXTree", {"objectId": handle, "fetchRelatives": False})["nodes"][0]
    finally:
        _cdp(browser, "Runtime.releaseObject", {"objectId": handle})
    seen = {"role": node.get("role", {}).get("value", ""), "name": node.get("name", {}).get("value", ""),
            "ignored": node.get("ignored", False)}
    for prop in node.get("properties", []):
        seen[prop["name"]] = prop.get("value", {}).get("value")
    return seen
