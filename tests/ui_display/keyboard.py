"""A person who uses the keyboard alone: Tab, Enter, Space and Escape, nothing else.

- `tab_through` presses Tab round the whole screen once and checks what a keyboard user meets:
  every control of the layer on top is reached, once, in reading order (down the screen, and
  along a row from the left); nothing beneath an alert or a screen over another takes focus;
  the focused control shows a ring, and the ring covers no letter of any text on the screen.
- `click_then_keys` clicks a control, then presses Tab (and, clicked again, Shift+Tab): the
  keyboard goes on from what the mouse chose, to the controls beside it.
- `tab_to` presses Tab until the control wanted has focus; `press` presses keys.
  Over an alert or the menu, Tab and Shift+Tab go round its controls and nothing outside it
  (the page around the phone, the floating debug button) takes focus. Inside a list or a pager
  the control reached is brought into sight by the app's own scrolling: the browser scrolls no
  box behind the app's back, so what is drawn stays the app's layout.
- `clicks_after_keys` then clicks the centre of each control as drawn and sees that control act:
  a tap lands on what a person sees under the pointer.
- `order_follows_drawing` checks that the controls of a list or pager come in the order they are
  drawn in the page, in Chromium's accessibility tree and to Tab, after whatever redrew them.
- `in_dialog` and `focused` tell where focus is: an alert takes focus when it opens and gives it
  back to the control it came from when it closes.
- `overlay_holds_the_keys` checks an overlay that covers a screen while it waits for the case:
  nothing beneath it is reached by Tab, Enter, Space or a click, nor heard.
- `click_off_phone_keeps_focus` clicks the page beside the phone while an alert, the menu or an
  overlay holds the screen: focus stays in what holds it, and Tab keeps it there.
"""
import json
import time

from chromium_smoke import Failure, until  # noqa: F401 (Failure is raised by the callers too)

TAB = "\ue004"
ENTER = "\ue007"
SPACE = " "
ESCAPE = "\ue00c"
SHIFT = "\ue008"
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
             ring: (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0) ||
                   (style.boxShadow !== 'none' && style.boxShadow !== ''),
             dialog: !!el.closest('[role=alertdialog], [role=dialog]'), scroller: scroller,
             top: r.top, bottom: r.bottom, left: r.left };
"""

# The controls a keyboard user must reach on the screen shown now: those of the top layer, and
# of the front alert or menu alone when one is shown.
_CONTROLS = """
    const screen = document.getElementById('screen');
    const dialogs = Array.from(screen.querySelectorAll('[role=alertdialog], [role=dialog]'))
        .filter(function (d) { return !d.closest('[inert]'); });
    const front = dialogs.length ? dialogs[dialogs.length - 1] : screen;
    return Array.from(front.querySelectorAll('[tabindex="0"]')).filter(function (el) {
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


# Boxes the browser scrolled itself: the screen and every list and pager, whose offset is the
# app's (data-ox, data-oy) and nothing more.
_DRIFT = """
    const screen = document.getElementById('screen');
    return [screen].concat(Array.from(screen.querySelectorAll('[data-cw]'))).filter(function (el) {
      return el.scrollTop || el.scrollLeft;
    }).map(function (el) {
      return (el.id ? '#' + el.id : el.dataset.p || 'screen') + ' scrolled by the browser to ' + el.scrollLeft + ',' +
             el.scrollTop + ' against the app offset ' + (el.dataset.ox || 0) + ',' + (el.dataset.oy || 0);
    });
"""

# The focused control lies in sight inside the list or pager holding it (its start, when it is
# larger than the box).
_IN_SIGHT = """
    const el = document.activeElement;
    const screen = document.getElementById('screen');
    if (!el || !screen.contains(el)) return true;
    for (let a = el.parentElement; a && a !== screen; a = a.parentElement) {
      if (a.dataset.cw === undefined) continue;
      const r = el.getBoundingClientRect(), b = a.getBoundingClientRect();
      const across = r.width <= b.width + 1 ? r.left >= b.left - 1 && r.right <= b.right + 1 : Math.abs(r.left - b.left) <= 1;
      const down = r.height <= b.height + 1 ? r.top >= b.top - 1 && r.bottom <= b.bottom + 1 : Math.abs(r.top - b.top) <= 1;
      if (!across || !down) return false;
    }
    return true;
"""

# The front alert or menu, when one is shown: the dialog not beneath anything.
_FRONT_DIALOG = """
    const all = Array.from(document.querySelectorAll('#screen [role=alertdialog], #screen [role=dialog]'))
        .filter(function (d) { return !d.closest('[inert]'); });
    return all.length ? (all[all.length - 1].getAttribute('aria-label') || 'the dialog') : null;
"""


def script(browser, source, *args):
    return browser.call("POST", "/execute/sync", {"script": source, "args": list(args)})


def shift_tab(browser):
    browser.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": SHIFT}, {"type": "keyDown", "value": TAB},
        {"type": "keyUp", "value": TAB}, {"type": "keyUp", "value": SHIFT}]}]})
    time.sleep(0.15)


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
    dialog = script(browser, _FRONT_DIALOG)
    met = []
    names = []
    for _ in range(len(wanted) + 6):
        press(browser, TAB)
        now = focused(browser)
        _kept_in(browser, what, dialog, now, "Tab")
        if not now or not now["inside"]:
            continue
        _in_sight(browser, what, now)
        if now["inert"] or now["hidden"]:
            raise Failure("%s: Tab reached %r beneath what covers it" % (what, now["name"]))
        if not now["ring"]:
            raise Failure("%s: the focused control %r shows no ring" % (what, now["name"]))
        ring_clear(browser, what)
        if met and now["path"] == met[0]["path"]:
            break
        met.append(now)
        names.append(now["name"])
    if dialog:
        # Backwards too, round and round.
        for _ in range(len(wanted) + 2):
            shift_tab(browser)
            _kept_in(browser, what, dialog, focused(browser), "Shift+Tab")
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


def _kept_in(browser, what, dialog, now, key):
    if dialog and not (now and now["inside"] and now["dialog"]):
        raise Failure("%s: %s left %r for %r" % (what, key, dialog, now and (now["id"] or now["name"]) or "the browser"))


def _in_sight(browser, what, now):
    """The browser scrolled nothing itself; the app brought the control reached into sight."""
    drift = script(browser, _DRIFT)
    if drift:
        raise Failure("%s: Tab to %r: %s" % (what, now["name"], "; ".join(drift)))
    if now["scroller"]:
        until(lambda: script(browser, _IN_SIGHT), "%s: the app scrolling %r into sight" % (what, now["name"]))


# Each control a selector finds that is drawn where a person can click it: its centre on the
# screen, inside every box that clips it and under nothing else. Named by its id, or by its text
# where ids repeat.
_DRAWN = """
    const [css] = arguments;
    const screen = document.getElementById('screen');
    const all = Array.from(screen.querySelectorAll(css)).filter(function (el) { return !el.closest('[inert]'); });
    const ids = all.map(function (el) { return el.id; });
    const out = [];
    for (const el of all) {
      const r = el.getBoundingClientRect();
      const x = r.left + r.width / 2, y = r.top + r.height / 2;
      let seen = r.width >= 1 && r.height >= 1;
      for (let a = el.parentElement; seen && a; a = a.parentElement) {
        if (a !== screen && !/hidden|clip/.test(getComputedStyle(a).overflow)) continue;
        const b = a.getBoundingClientRect();
        seen = x > b.left && x < b.right && y > b.top && y < b.bottom;
        if (a === screen) break;
      }
      const top = seen && document.elementFromPoint(x, y);
      if (!top || !el.contains(top)) continue;
      const name = el.id && ids.indexOf(el.id) === ids.lastIndexOf(el.id) ? '#' + el.id : el.textContent.trim();
      out.push({ name: name, x: Math.round(x), y: Math.round(y) });
    }
    return out;
"""


# The last control, in Tab's order, inside a list or a pager: the one Tab scrolls furthest to.
_LAST_IN_LIST = """
    const screen = document.getElementById('screen');
    const inside = Array.from(screen.querySelectorAll('[data-cw] [tabindex="0"]')).filter(function (el) {
      const r = el.getBoundingClientRect();
      return !el.closest('[inert]') && r.width > 0 && r.height > 0;
    });
    return inside.length ? inside[inside.length - 1].dataset.p : null;
"""


def clicks_after_keys(browser, what, css, acted, undo=None):
    """Keyboard, then mouse: Tab on to the last control of the screen's list or pager (Tab round
    the screen first), then click the centre of each control `css` finds as it is drawn, and see
    that control act: `acted(name)` holds once it has (the name is the control's #id, or its
    text); `undo(name)` puts the screen back before the next. Returns the names clicked."""
    last = script(browser, _LAST_IN_LIST)
    if last:
        _in_sight(browser, what, tab_to(browser, '[data-p="%s"]' % last, what="the last control of the list"))
    time.sleep(0.5)
    drawn = until(lambda: script(browser, _DRAWN, css), "%s: a control of %s drawn" % (what, css))
    for control in drawn:
        # Drawn anew after each click: found again by name, where it is drawn now.
        now = next((c for c in script(browser, _DRAWN, css) if c["name"] == control["name"]), None)
        if not now:
            raise Failure("%s: %r is no longer drawn" % (what, control["name"]))
        browser.tap(now["x"], now["y"])
        until(lambda: acted(control["name"]), "%s: a click on the drawn %r acting on it (drift: %r)"
              % (what, control["name"], script(browser, _DRIFT)))
        if undo:
            undo(control["name"])
    return [c["name"] for c in drawn]


def click_drawn(browser, css, name):
    """Clicks the centre of the control `css` finds named `name` (#id or text) where it is drawn."""
    def attempt():
        now = next((c for c in script(browser, _DRAWN, css) if c["name"] == name), None)
        if now:
            browser.tap(now["x"], now["y"])
        return now
    until(attempt, "clicking the drawn %r" % name)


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


def _said(node):
    """An accessibility node as a screen reader hears it: {"role", "name", "value" and
    "description" (None for none), "ignored", "node" (the DOM node id), and each state the tree
    gives, e.g. "focusable", "disabled", "selected", "expanded", "hasPopup"}."""
    seen = {"role": node.get("role", {}).get("value", ""), "name": node.get("name", {}).get("value", ""),
            "value": node.get("value", {}).get("value"), "description": node.get("description", {}).get("value"),
            "ignored": node.get("ignored", False),
            "node": node.get("backendDOMNodeId")}
    for prop in node.get("properties", []):
        seen[prop["name"]] = prop.get("value", {}).get("value")
    return seen


def accessible(browser, css):
    """What Chromium's accessibility tree says of the first element `css` finds, as a screen
    reader hears it (see `_said`); None when nothing matches."""
    found = _cdp(browser, "Runtime.evaluate", {"expression": "document.querySelector(%s)" % json.dumps(css)})
    handle = found.get("result", {}).get("objectId")
    if not handle:
        return None
    try:
        node = _cdp(browser, "Accessibility.getPartialAXTree", {"objectId": handle, "fetchRelatives": False})["nodes"][0]
    finally:
        _cdp(browser, "Runtime.releaseObject", {"objectId": handle})
    return _said(node)


def accessible_each(browser, css):
    """What the accessibility tree says of each element `css` finds on the screen, in the page's
    order (see `_said`)."""
    root = _cdp(browser, "DOM.getDocument", {"depth": 0})["root"]["nodeId"]
    found = _cdp(browser, "DOM.querySelectorAll", {"nodeId": root, "selector": "#screen " + css})["nodeIds"]
    return [_said(_cdp(browser, "Accessibility.getPartialAXTree", {"nodeId": n, "fetchRelatives": False})["nodes"][0])
            for n in found]


# The controls `css` finds, each named by its #id where ids are unique, else by the text of
# `label` inside it: in the page's order, and in the order they are drawn along the list or pager
# holding them (down a list; column by column along a pager), by where its content lays them out
# whatever it is scrolled to now.
_ORDERS = """
    const [css, label] = arguments;
    const screen = document.getElementById('screen');
    const all = Array.from(screen.querySelectorAll(css));
    const ids = all.map(function (el) { return el.id; });
    const placed = all.map(function (el) {
      const r = el.getBoundingClientRect();
      let x = r.left, y = r.top, along = false;
      const box = el.parentElement && el.parentElement.closest('[data-cw]');
      if (box) {
        const b = box.getBoundingClientRect();
        x += Number(box.dataset.ox || 0) - b.left;
        y += Number(box.dataset.oy || 0) - b.top;
        along = Number(box.dataset.cw) > Number(box.dataset.w) + 0.5;
      }
      const shown = label ? el.querySelector(label) : el;
      return { name: el.id && ids.indexOf(el.id) === ids.lastIndexOf(el.id) ? '#' + el.id
                                                                           : (shown ? shown.textContent.trim() : ''),
               key: along ? [x, y] : [y, x], tab: el.getAttribute('tabindex') === '0' && !el.closest('[inert]') };
    });
    const drawn = placed.slice().sort(function (a, b) {
      return Math.abs(a.key[0] - b.key[0]) > 1 ? a.key[0] - b.key[0] : a.key[1] - b.key[1];
    });
    return { page: placed.map(function (p) { return p.name; }), drawn: drawn.map(function (p) { return p.name; }),
             tab: drawn.filter(function (p) { return p.tab; }).map(function (p) { return p.name; }) };
"""

# The name `_ORDERS` gives the focused control when `css` finds it, else null.
_FOCUSED_AMONG = """
    const [css, label] = arguments;
    const el = document.activeElement;
    if (!el || !el.matches(css)) return null;
    const ids = Array.from(document.querySelectorAll('#screen ' + css)).map(function (e) { return e.id; });
    if (el.id && ids.indexOf(el.id) === ids.lastIndexOf(el.id)) return '#' + el.id;
    const shown = label ? el.querySelector(label) : el;
    return shown ? shown.textContent.trim() : '';
"""


def _reading_order(browser, css):
    """The places, among the elements `css` finds in the page's order, in which Chromium's
    accessibility tree (what a screen reader walks) holds them."""
    root = _cdp(browser, "DOM.getDocument", {"depth": 0})["root"]["nodeId"]
    found = _cdp(browser, "DOM.querySelectorAll", {"nodeId": root, "selector": "#screen " + css})["nodeIds"]
    backend = [_cdp(browser, "DOM.describeNode", {"nodeId": n})["node"]["backendNodeId"] for n in found]
    nodes = _cdp(browser, "Accessibility.getFullAXTree", {})["nodes"]
    by_id = {n["nodeId"]: n for n in nodes}
    children = set(c for n in nodes for c in n.get("childIds", []))
    order = []
    stack = [n["nodeId"] for n in reversed(nodes) if n["nodeId"] not in children]
    while stack:
        node = by_id.get(stack.pop())
        if not node:
            continue
        if node.get("backendDOMNodeId") in backend:
            order.append(backend.index(node["backendDOMNodeId"]))
        stack.extend(reversed(node.get("childIds", [])))
    return order


def order_follows_drawing(browser, what, css, label=None):
    """The controls `css` finds (in one list or pager) come in the order they are drawn: in the
    page, in the accessibility tree and to Tab. Named as `_ORDERS` names them."""
    seen = script(browser, _ORDERS, css, label)
    drawn = seen["drawn"]
    if len(drawn) < 2:
        raise Failure("%s: only %r drawn of %s: this check proves nothing" % (what, drawn, css))
    if seen["page"] != drawn:
        raise Failure("%s: the page holds %s as %r, drawn as %r" % (what, css, seen["page"], drawn))
    heard = [seen["page"][i] for i in _reading_order(browser, css)]
    if heard != drawn:
        raise Failure("%s: a screen reader meets %s as %r, drawn as %r" % (what, css, heard, drawn))
    wanted = seen["tab"]
    for _ in range(80):
        if script(browser, _FOCUSED_AMONG, css, label) == wanted[0]:
            break
        press(browser, TAB)
    else:
        raise Failure("%s: Tab never reached %r" % (what, wanted[0]))
    met = [wanted[0]]
    for _ in range(len(wanted) * 4 + 20):
        if len(met) == len(wanted):
            break
        press(browser, TAB)
        now = script(browser, _FOCUSED_AMONG, css, label)
        if now and now != met[-1]:
            met.append(now)
    if met != wanted:
        raise Failure("%s: Tab goes through %s as %r, drawn as %r" % (what, css, met, wanted))
    return drawn


# The focus ring drawn over a text: whether the focused control shows a ring at all (inside or
# round its edge), the ring's band inside the control (its outline drawn inward, its inset
# shadow) and outside it (an outline drawn outward, an outer shadow), and every text the control
# shows, lies over (a clear button over its label) or lies beside whose letters reach into that
# band.
_UNDER_RING = """
    const el = document.activeElement;
    const screen = document.getElementById('screen');
    if (!el || el === screen || !screen.contains(el)) return null;
    const style = getComputedStyle(el);
    // The ring's reach at each side [left, top, right, bottom]: inside the edge and outside it.
    const inside = [0, 0, 0, 0], outside = [0, 0, 0, 0];
    function widen(into, side, by) { into[side] = Math.max(into[side], by); }
    if (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0) {
      const offset = parseFloat(style.outlineOffset || 0), width = parseFloat(style.outlineWidth);
      for (let side = 0; side < 4; ++side) {
        widen(inside, side, -offset);
        widen(outside, side, offset + width);
      }
    }
    const shadows = style.boxShadow === 'none' ? [] : style.boxShadow.split(/,(?![^(]*\\))/);
    for (const shadow of shadows) {
      const n = (shadow.replace(/rgba?\\([^)]*\\)/, '').match(/-?[\\d.]+px/g) || []).map(parseFloat);
      const x = n[0] || 0, y = n[1] || 0, spread = n[3] || 0;
      // An inset shadow draws a band inside the edge, wider on the side it is moved from; an
      // outer one a band outside it, on the side it is moved to.
      if (/inset/.test(shadow)) {
        widen(inside, 0, x + spread); widen(inside, 1, y + spread); widen(inside, 2, -x + spread); widen(inside, 3, -y + spread);
      } else {
        widen(outside, 0, -x + spread); widen(outside, 1, -y + spread); widen(outside, 2, x + spread); widen(outside, 3, y + spread);
      }
    }
    const ring = inside.concat(outside).some(function (v) { return v > 0; });
    const r = el.getBoundingClientRect();
    const covered = [];
    for (const t of screen.querySelectorAll('.t')) {
      const node = t.firstChild;
      if (!node || node.nodeType !== Node.TEXT_NODE || !node.data.trim()) continue;
      // Only what is drawn: not a text beneath a screen over it.
      if (t.closest('[inert]') || getComputedStyle(t).visibility === 'hidden') continue;
      const range = document.createRange();
      range.selectNodeContents(t);
      for (const whole of range.getClientRects()) {
        // Only the part drawn: inside every box above it that clips (a row scrolled up under
        // the navigation bar shows nothing there).
        let line = { left: whole.left, top: whole.top, right: whole.right, bottom: whole.bottom, width: whole.width };
        for (let a = t.parentElement; a && a !== screen; a = a.parentElement) {
          if (!/hidden|clip/.test(getComputedStyle(a).overflow)) continue;
          const c = a.getBoundingClientRect();
          line = { left: Math.max(line.left, c.left), top: Math.max(line.top, c.top), right: Math.min(line.right, c.right),
                   bottom: Math.min(line.bottom, c.bottom) };
          line.width = line.bottom - line.top >= 0.5 ? line.right - line.left : 0;
        }
        if (line.width < 0.5 || line.right <= r.left - outside[0] || line.left >= r.right + outside[2] ||
            line.bottom <= r.top - outside[1] || line.top >= r.bottom + outside[3]) continue;
        const clear = line.left >= r.left + inside[0] - 0.5 && line.right <= r.right - inside[2] + 0.5 &&
                      line.top >= r.top + inside[1] - 0.5 && line.bottom <= r.bottom - inside[3] + 0.5;
        if (!clear) covered.push(node.data.trim());
      }
    }
    return { ring: ring, inside: inside, outside: outside, covered: covered,
             name: (el.getAttribute('aria-label') || el.textContent || '').trim() };
"""


def ring_clear(browser, what):
    """The ring round the focused control leaves every letter under it readable."""
    seen = script(browser, _UNDER_RING)
    if not seen or not seen["ring"]:
        raise Failure("%s: no focused control with a ring (%r)" % (what, seen))
    if seen["covered"]:
        raise Failure("%s: the focus ring on %r (%r px inside its edges, %r outside) covers letters of %r"
                      % (what, seen["name"], seen["inside"], seen["outside"], seen["covered"]))


# The options of the open list, in order, and which one has focus.
_OPTIONS = """
    const list = Array.from(document.querySelectorAll('#screen [role=listbox]')).pop();
    if (!list) return null;
    const options = Array.from(list.querySelectorAll('[role=option]'));
    return { options: options.map(function (o) { return o.textContent.trim(); }),
             chosen: options.filter(function (o) { return o.getAttribute('aria-selected') === 'true'; })
                            .map(function (o) { return o.textContent.trim(); }),
             focused: options.indexOf(document.activeElement) };
"""


UP, DOWN = "\ue013", "\ue015"
NAMES.update({LEFT: "Left", RIGHT: "Right", UP: "Up", DOWN: "Down", PAGE_DOWN: "Page Down", END: "End",
              HOME: "Home"})


def list_by_arrows(browser, what):
    """An open list has focus on the option in force, and the arrow, Home and End keys go along
    its options, focus staying on the control drawn. Returns the options and the one in force."""
    first = until(lambda: (lambda o: o and o["focused"] >= 0 and o)(script(browser, _OPTIONS)),
                  "%s: focus in the open list" % what)
    options, chosen = first["options"], first["chosen"]
    if len(chosen) != 1 or options[first["focused"]] != chosen[0]:
        raise Failure("%s opens with focus on %r, not on the option in force %r"
                      % (what, options[first["focused"]], chosen))
    at, last = first["focused"], len(options) - 1
    down = min(at + 1, last)
    for key, to in ((DOWN, down), (UP, max(down - 1, 0)), (END, last), (HOME, 0), (UP, 0), (RIGHT, min(1, last)),
                    (LEFT, 0)):
        press(browser, key)
        until(lambda: script(browser, _OPTIONS)["focused"] == to,
              "%s: %s moving focus to %r" % (what, NAMES.get(key, repr(key)), options[to]))
        if not focused(browser)["ring"]:
            raise Failure("%s: the option reached by the arrows shows no ring" % what)
    return options, chosen[0]


def go_to_option(browser, text, what):
    """With focus in an open list, the arrow keys alone bring it to the option showing `text`."""
    now = script(browser, _OPTIONS)
    wanted = now["options"].index(text)
    step = DOWN if wanted > now["focused"] else UP
    for _ in range(abs(wanted - now["focused"])):
        press(browser, step)
    until(lambda: script(browser, _OPTIONS)["focused"] == wanted, "%s: the arrows reaching %r" % (what, text))


def heard(browser):
    """What a screen reader meets on the page: Chromium's accessibility tree, the nodes it does
    not ignore, each as `_said` gives it."""
    tree = _cdp(browser, "Accessibility.getFullAXTree", {})["nodes"]
    return [_said(n) for n in tree if not n.get("ignored")]


# The control a selector finds (the first showing `text`, when given) where it is drawn: the
# place of the control the keyboard would take it as (itself, or the control holding it) and the
# centre a click lands on.
_CLICK_TARGET = """
    const [css, text] = arguments;
    const screen = document.getElementById('screen');
    const el = Array.from(screen.querySelectorAll(css)).find(function (e) {
      return !e.closest('[inert]') && (text === null || e.textContent.trim() === text);
    });
    if (!el) return null;
    const control = el.closest('[tabindex="0"]');
    const r = el.getBoundingClientRect();
    return { path: control && control !== screen ? control.dataset.p : null,
             x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
"""


def click_then_keys(browser, what, css, text=None):
    """A click on a control, then Tab, reaches the control after it in the screen's order; the
    click again, then Shift+Tab, the one before it: the keyboard goes on from what the mouse
    chose. The control must have controls of its screen on both sides of it. Returns its name."""
    target = until(lambda: script(browser, _CLICK_TARGET, css, text), "%s: %s drawn" % (what, text or css))
    if not target["path"]:
        raise Failure("%s: %s is not a control the keyboard reaches" % (what, text or css))
    order = until(lambda: script(browser, _CONTROLS), "controls on " + what)
    at = order.index(target["path"]) if target["path"] in order else -1
    if at <= 0 or at >= len(order) - 1:
        raise Failure("%s: %s is not between two controls (%r in %r)" % (what, text or css, target["path"], order))
    for key, wanted in ((TAB, order[at + 1]), (None, order[at - 1])):
        now = until(lambda: script(browser, _CLICK_TARGET, css, text), "%s: %s drawn" % (what, text or css))
        browser.tap(now["x"], now["y"])
        until(lambda: (focused(browser) or {}).get("path") == target["path"],
              "%s: the click on %s giving it focus (focus on %r)" % (what, text or css, focused(browser)))
        if key:
            press(browser, key)
        else:
            shift_tab(browser)
        until(lambda: (focused(browser) or {}).get("path") == wanted,
              "%s: %s after a click on %s reaching the control at %s (focus on %r)"
              % (what, "Tab" if key else "Shift+Tab", text or css, wanted, focused(browser)))
        # A control reached inside a list is scrolled into sight by the app a moment later: the
        # next click, and whatever the flow does next, meets the list as drawn after that.
        until(lambda: script(browser, _IN_SIGHT), "%s: the app scrolling the control at %s into sight" % (what, wanted))
    return text or css


def click_beside_then_keys(browser, what, css):
    """A click on the blank space just above the control `css` finds (on no control), then Tab,
    reaches that control; the click again, then Shift+Tab, the control before it in the screen's
    order: the keyboard goes on from where the click landed, not from the screen's first control,
    nor out of the phone."""
    spot = until(lambda: script(browser, _BLANK_ABOVE, css), "%s: blank space above %s" % (what, css))
    if spot["blank"]:
        raise Failure("%s: the point above %s lies on %r: this check proves nothing" % (what, css, spot["blank"]))
    order = until(lambda: script(browser, _CONTROLS), "controls on " + what)
    at = order.index(spot["path"]) if spot["path"] in order else -1
    if at <= 0:
        raise Failure("%s: %s is not after another control (%r in %r)" % (what, css, spot["path"], order))
    for key, wanted in ((TAB, order[at]), (None, order[at - 1])):
        browser.tap(spot["x"], spot["y"])
        until(lambda: (focused(browser) or {}).get("screen"), "%s: the click beside %s taken by the screen" % (what, css))
        if key:
            press(browser, key)
        else:
            shift_tab(browser)
        until(lambda: (focused(browser) or {}).get("path") == wanted,
              "%s: %s after a click just above %s reaching the control at %s (focus on %r)"
              % (what, "Tab" if key else "Shift+Tab", css, wanted, focused(browser)))
        until(lambda: script(browser, _IN_SIGHT), "%s: the app scrolling the control at %s into sight" % (what, wanted))


# A point 6 px above the control a selector finds, across from its middle: where it is, the
# control's place, and the control under that point, if any (null when it is blank).
_BLANK_ABOVE = """
    const el = document.querySelector(arguments[0]);
    if (!el) return null;
    const r = el.getBoundingClientRect();
    const x = Math.round(r.left + r.width / 2), y = Math.round(r.top - 6);
    const hit = document.elementFromPoint(x, y);
    const control = hit && hit.closest('[tabindex="0"]');
    return { x: x, y: y, path: el.dataset.p,
             blank: control && control.id !== 'screen' ? (control.id || control.textContent.trim() || 'a control') : null };
"""


def hold_drawing(browser):
    """The page draws nothing new until `release_drawing`: keys and clicks meet the screen as it
    is drawn now, as they do when the app's answer to a click comes late."""
    script(browser, "document.getElementById('screen').dataset.hold = '1'")


def release_drawing(browser):
    script(browser, "delete document.getElementById('screen').dataset.hold")


# The nodes that are the text of the element holding them: a screen reader reads them as part of
# that element, not as elements of their own.
_TEXT_ROLES = ("StaticText", "InlineTextBox", "LineBreak", "generic", "none")


def heard_once(browser, what, name=None, holding=None, nodes=None):
    """The one element a screen reader meets named `name` (or whose name holds the text
    `holding`), among `nodes` (`heard`) or on the page now: a control heard twice, by a group
    around it or a part inside it of the same name, fails."""
    found = [n for n in (nodes if nodes is not None else heard(browser)) if n["role"] not in _TEXT_ROLES and
             (n["name"] == name if name is not None else holding in n["name"])]
    if len(found) != 1:
        raise Failure("%s: a screen reader meets %r %d times: %r" % (what, name or holding, len(found), found))
    return found[0]


def selected_text(browser):
    return script(browser, "return String(window.getSelection()).trim()")


def select_all(browser):
    """Ctrl+A."""
    browser.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": "\ue009"}, {"type": "keyDown", "value": "a"},
        {"type": "keyUp", "value": "a"}, {"type": "keyUp", "value": "\ue009"}]}]})
    time.sleep(0.15)


# What an overlay covers on the page: each element outside it that takes focus or draws a text,
# whether it is out of reach (inert) and unheard (hidden from assistive technology). What floats in
# a window of its own in front (the soft keyboard's) is not beneath it.
_BENEATH = """
    const overlay = document.getElementById(arguments[0]);
    const screen = document.getElementById('screen');
    if (!overlay) return null;
    return Array.from(screen.querySelectorAll('[tabindex], .t')).filter(function (el) {
      return !overlay.contains(el) && !el.contains(overlay) && !el.closest('.passthrough') &&
             (el.hasAttribute('tabindex') || el.textContent.trim());
    }).map(function (el) {
      return { what: el.id || el.textContent.trim().slice(0, 40) || el.dataset.p || el.className,
               inert: !!el.closest('[inert]'), unheard: !!el.closest('[aria-hidden=true]') };
    });
"""

# Counts the taps the app has answered (each once the work it set going has run), with the
# screens' generation the last answer named (what a tap opened is drawn by then) and the one the
# page has drawn.
_COUNT_TAPS = """
    if (!window.tapsAnswered) {
      window.tapsAnswered = { count: 0, generation: 0 };
      const original = window.fetch;
      window.fetch = async function (url, options) {
        const reply = await original(url, options);
        let type = null;
        try { type = JSON.parse(options.body).type; } catch (e) { /* not an event */ }
        if (String(url).indexOf('/event') === 0 && type === 'tap') {
          window.tapsAnswered.count++;
          window.tapsAnswered.generation = Number(reply.headers.get('X-Tree-Generation')) || 0;
        }
        return reply;
      };
    }
    return { count: window.tapsAnswered.count, generation: window.tapsAnswered.generation,
             drawn: Number(document.getElementById('screen').dataset.generation || 0) };
"""


# A point of the page 60 px right of the phone, across from its middle (within the window), and
# whether it lies off the phone.
_OFF_PHONE = """
    const screen = document.getElementById('screen');
    const r = screen.getBoundingClientRect();
    const x = Math.min(Math.round(r.right + 60), document.documentElement.clientWidth - 2);
    const y = Math.round(r.top + r.height / 2);
    const hit = document.elementFromPoint(x, y);
    return { x: x, y: y, off: !!hit && !screen.contains(hit) && x > r.right };
"""

# Where focus is against the layer in front (the last not beneath another): on a control of it,
# or on the layer itself when it holds no control.
_IN_FRONT = """
    const screen = document.getElementById('screen');
    const layers = Array.from(screen.querySelectorAll('[data-layer]')).filter(function (l) { return !l.closest('[inert]'); });
    const front = layers[layers.length - 1];
    const el = document.activeElement;
    const controls = front ? front.querySelectorAll('[tabindex="0"]').length : 0;
    return { inside: !!front && front.contains(el) && (el === front ? !controls : el.getAttribute('tabindex') === '0'),
             on: !el || el === document.body ? 'the page' : el.id || el.getAttribute('aria-label') || el.textContent.trim().slice(0, 40) };
"""


def click_off_phone_keeps_focus(browser, what):
    """While `what` (an alert, the menu, an overlay) holds the screen, a click on the page 60 px
    right of the phone lands on nothing: focus stays where it was, in what holds the screen (on
    it, when it holds no control); then Tab, Tab again and Shift+Tab each land in it, never on
    the page around the phone."""
    before = focused(browser)
    spot = script(browser, _OFF_PHONE)
    if not spot["off"]:
        raise Failure("%s: the point %r beside the phone lies on it: this check proves nothing" % (what, spot))
    browser.tap(spot["x"], spot["y"])
    # A focus dropped to the page would be dropped by now.
    time.sleep(0.3)
    now = script(browser, _IN_FRONT)
    mark = lambda f: f and (f["id"], f["path"], f["name"])
    if not now["inside"] or mark(focused(browser)) != mark(before):
        raise Failure("%s: a click beside the phone moved the focus from %r to %s"
                      % (what, (before or {}).get("name") or (before or {}).get("id"), now["on"]))
    for key in (TAB, TAB, SHIFT):
        if key == SHIFT:
            shift_tab(browser)
        else:
            press(browser, key)
        now = script(browser, _IN_FRONT)
        if not now["inside"]:
            raise Failure("%s: %s after a click beside the phone took the focus to %s"
                          % (what, "Shift+Tab" if key == SHIFT else "Tab", now["on"]))


def overlay_holds_the_keys(browser, overlay, name, click, shown):
    """While the overlay with the id `overlay` covers a screen it has the focus and is heard as
    `name`; every control and text beneath it (among them the text `shown`) is out of reach and
    unheard; Tab, Shift+Tab, Enter and Space leave the focus on it; and a click where `click` is
    drawn beneath it, answered by the app, opens nothing. Returns what lies beneath."""
    def on_overlay(what):
        until(lambda: (focused(browser) or {}).get("id") == overlay, "focus on %s %s" % (name, what))
    on_overlay("as it comes")
    beneath = until(lambda: script(browser, _BENEATH, overlay), name)
    reached = [b["what"] for b in beneath if not (b["inert"] and b["unheard"])]
    if reached or shown not in [b["what"] for b in beneath]:
        raise Failure("beneath %s, %r can still be reached or heard (of %d beneath, %r among them?)"
                      % (name, reached, len(beneath), shown))
    said = [n["name"].strip() for n in heard(browser) if n["name"].strip()]
    if shown in said or name not in said or set(b["what"] for b in beneath).intersection(said):
        raise Failure("over %s, a screen reader meets %r" % (name, said))
    own = accessible(browser, "#" + overlay)
    if own["ignored"] or own["name"] != name:
        raise Failure("%s is announced as %r" % (name, own))
    for key in (TAB, ENTER, SPACE):
        press(browser, key)
        on_overlay("after " + NAMES[key])
    shift_tab(browser)
    on_overlay("after Shift+Tab")
    click_off_phone_keeps_focus(browser, name)
    on_overlay("after a click beside the phone and Tab")
    before = script(browser, _COUNT_TAPS)
    at = script(browser, "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                         "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];", click)
    browser.tap(at[0], at[1])
    until(lambda: (lambda t: t["count"] > before["count"] and t["drawn"] >= t["generation"])(script(browser, _COUNT_TAPS)),
          "the app answering a click where %s is drawn beneath %s" % (click, name))
    if script(browser, _FRONT_DIALOG) is not None:
        raise Failure("a click where %s is drawn beneath %s opened %r" % (click, name, script(browser, _FRONT_DIALOG)))
    on_overlay("after a click where %s is drawn" % click)
    return beneath
