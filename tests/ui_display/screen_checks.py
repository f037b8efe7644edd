"""What a person sees on each screen a browser flow visits, checked on the page as drawn:

- the accessibility engine axe-core (pinned and installed by scripts/setup; TESSARYN_AXE_CORE
  names another copy of axe.min.js) finds no colour-contrast and no name violations;
- every button and field the flow needs lies on the phone's screen where a tap reaches it (not
  covered by another view), or inside a scrolling view that can bring it there;
- no text is cut off by its box, and no two texts are drawn over each other;
- a PNG screenshot of every screen is kept (TESSARYN_UI_SCREENSHOTS/<flow>/NN-screen.png) for a
  person to look at after the run.

The page keeps showing the view tree while it is being checked: the checks hold its updates
(the screen element's data-hold) and let them go once done.
"""
import json
import os
import re
import shutil
import urllib.request

AXE_DEFAULT = "/usr/local/lib/tessaryn-axe/node_modules/axe-core/axe.min.js"

# The rules that judge contrast and names; those this axe-core does not know are left out.
RULES = [
    "color-contrast", "button-name", "input-button-name", "aria-command-name",
    "aria-input-field-name", "aria-toggle-field-name", "aria-progressbar-name",
    "aria-meter-name", "aria-tooltip-name", "aria-dialog-name", "aria-treeitem-name", "label",
    "image-alt", "role-img-alt", "svg-img-alt", "input-image-alt", "area-alt", "object-alt",
    "frame-title", "document-title", "link-name", "select-name", "summary-name",
]


class ScreenProblem(Exception):
    pass


def axe_source():
    path = os.environ.get("TESSARYN_AXE_CORE") or AXE_DEFAULT
    try:
        with open(path, encoding="utf-8") as source:
            return source.read()
    except OSError as error:
        raise ScreenProblem("axe-core is not installed at %s (run scripts/setup): %s" % (path, error))


_HOLD = """
    const [hold] = arguments;
    const screen = document.getElementById('screen');
    if (hold) screen.dataset.hold = '1'; else delete screen.dataset.hold;
    return Number(screen.dataset.generation || 0);
"""

_AXE_RUN = """
    const [rules, done] = [arguments[0], arguments[arguments.length - 1]];
    const known = new Set(axe.getRules().map(function (r) { return r.ruleId; }));
    axe.run(document, { runOnly: { type: 'rule', values: rules.filter(function (r) { return known.has(r); }) },
                        resultTypes: ['violations'] })
      .then(function (result) {
        done({ violations: result.violations.map(function (v) {
          return { id: v.id, help: v.help, nodes: v.nodes.slice(0, 6).map(function (n) {
            return { target: n.target.join(' '), text: (document.querySelector(n.target[0]) || {}).textContent || '',
                     summary: n.failureSummary }; }) };
        }) });
      })
      .catch(function (e) { done({ error: String(e) }); });
"""

# Reachability, clipping and overlap in one call, so that nothing found goes stale between calls.
_LOOK = r"""
    const [needs] = arguments;
    const screen = document.getElementById('screen');
    const problems = [];
    const sr = screen.getBoundingClientRect();
    const view = { left: Math.max(sr.left, 0), top: Math.max(sr.top, 0),
                   right: Math.min(sr.right, window.innerWidth), bottom: Math.min(sr.bottom, window.innerHeight) };
    function inside(r, box) {
      return r.left >= box.left - 1 && r.top >= box.top - 1 && r.right <= box.right + 1 && r.bottom <= box.bottom + 1;
    }
    function name(el) {
      if (!el) return 'nothing';
      const text = (el.textContent || '').trim().slice(0, 40);
      return (el.id ? '#' + el.id : el.className ? '.' + String(el.className).split(' ').join('.') : el.tagName) +
             (text ? ' "' + text + '"' : '');
    }
    function find(what) {
      if (what[0] === '/' || what[0] === '(') {
        return document.evaluate(what, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
      }
      return document.querySelector(what);
    }
    function rect(r) { return [r.left - sr.left, r.top - sr.top, r.width, r.height].map(Math.round).join(','); }
    for (const what of needs) {
      const el = find(what);
      if (!el) { problems.push(what + ': not on the screen'); continue; }
      const r = el.getBoundingClientRect();
      if (r.width < 1 || r.height < 1) { problems.push(what + ': has no size'); continue; }
      if (inside(r, view)) {
        const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        if (!top || !(top === el || el.contains(top))) {
          problems.push(what + ' at ' + rect(r) + ': covered by ' + name(top));
        }
        continue;
      }
      // Off the screen: reachable only when a scrolling view on the screen holds it in its content.
      let reachable = false;
      for (let a = el.parentElement; a && a !== screen; a = a.parentElement) {
        if (a.dataset.cw === undefined) continue;
        const ar = a.getBoundingClientRect();
        if (!inside(ar, view)) continue;
        const x = r.left - ar.left + Number(a.dataset.ox || 0);
        const y = r.top - ar.top + Number(a.dataset.oy || 0);
        const w = Math.max(Number(a.dataset.cw), ar.width);
        const h = Math.max(Number(a.dataset.ch), ar.height);
        reachable = x >= -1 && y >= -1 && x + r.width <= w + 1 && y + r.height <= h + 1 &&
                    r.width <= ar.width + 1 && r.height <= ar.height + 1;
        break;
      }
      if (!reachable) problems.push(what + ' at ' + rect(r) + ': outside the screen, and no scrolling brings it in');
    }

    const texts = [];
    for (const t of screen.querySelectorAll('.t')) {
      const text = t.textContent.trim();
      if (!text) continue;
      const r = t.getBoundingClientRect();
      if (r.width < 1 || r.height < 1) continue;
      if (t.scrollWidth > t.clientWidth + 1 || t.scrollHeight > t.clientHeight + 2) {
        problems.push('"' + text.slice(0, 60) + '" is cut off: it needs ' + t.scrollWidth + 'x' + t.scrollHeight +
                      ' in a box of ' + t.clientWidth + 'x' + t.clientHeight);
      }
      const range = document.createRange();
      range.selectNodeContents(t);
      const g = range.getBoundingClientRect();
      const box = { left: Math.max(g.left, r.left), top: Math.max(g.top, r.top),
                    right: Math.min(g.right, r.right), bottom: Math.min(g.bottom, r.bottom) };
      if (box.right - box.left < 1 || box.bottom - box.top < 1 || !inside(box, view)) continue;
      const top = document.elementFromPoint((box.left + box.right) / 2, (box.top + box.bottom) / 2);
      if (!top || !(top === t || t.contains(top) || top === t.parentElement)) continue;
      texts.push({ text: text, box: box });
    }
    for (let i = 0; i < texts.length; ++i) {
      for (let j = i + 1; j < texts.length; ++j) {
        const a = texts[i].box, b = texts[j].box;
        const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
        const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
        if (w > 4 && h > 4) {
          problems.push('"' + texts[i].text.slice(0, 40) + '" and "' + texts[j].text.slice(0, 40) + '" are drawn over each other');
        }
      }
    }
    return problems;
"""


def _server_generation(page_url):
    """The generation of the view tree the display serves now."""
    with urllib.request.urlopen(page_url.rstrip("/") + "/tree?since=0", timeout=30) as reply:
        return json.loads(reply.read())["generation"]


class ScreenChecks:
    """Checks each screen of one flow; `look` raises ScreenProblem with every problem found."""

    def __init__(self, browser, flow, page_url, until):
        self.browser = browser
        self.page_url = page_url
        self.until = until
        self.count = 0
        self.source = axe_source()
        # axe-core takes seconds on a loaded machine; the driver's default is 30 s a script.
        browser.call("POST", "/timeouts", {"script": 120000})
        root = os.environ.get("TESSARYN_UI_SCREENSHOTS")
        self.folder = os.path.join(root, flow) if root else None
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
            os.makedirs(self.folder, exist_ok=True)

    def _inject(self):
        if not self.browser.call("POST", "/execute/sync", {"script": "return !!window.axe", "args": []}):
            self.browser.call("POST", "/execute/sync", {"script": self.source + "\n;return !!window.axe;", "args": []})

    def look(self, screen, needs=()):
        """Checks the screen shown now: `needs` are CSS selectors or XPaths of what the flow taps."""
        self.count += 1
        served = _server_generation(self.page_url)
        self.until(lambda: self.browser.call("POST", "/execute/sync", {"script": _HOLD, "args": [False]}) >= served,
                   "the page showing the %s screen" % screen)
        self.browser.call("POST", "/execute/sync", {"script": _HOLD, "args": [True]})
        try:
            if self.folder:
                slug = re.sub(r"[^a-z0-9]+", "-", screen.lower()).strip("-")
                self.browser.screenshot(os.path.join(self.folder, "%02d-%s.png" % (self.count, slug)))
            problems = list(self.browser.call("POST", "/execute/sync", {"script": _LOOK, "args": [list(needs)]}))
            self._inject()
            result = self.browser.call("POST", "/execute/async", {"script": _AXE_RUN, "args": [RULES]})
        finally:
            self.browser.call("POST", "/execute/sync", {"script": _HOLD, "args": [False]})
        if result.get("error"):
            problems.append("axe-core failed: %s" % result["error"])
        for violation in result.get("violations", []):
            for node in violation["nodes"]:
                problems.append("%s (%s): %s %r" % (violation["id"], violation["help"], node["target"],
                                                    node["text"][:60]))
        if problems:
            raise ScreenProblem("the %s screen: %s" % (screen, "; ".join(problems)))
