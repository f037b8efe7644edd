// The browser display of the view layer: a loopback HTTP server that shows the live windows as
// absolutely positioned HTML and sends clicks, drags and keystrokes back as events on the main
// run loop. The page runs only its own script (a strict content security policy), every text is
// escaped, requests must name this server in their Host header (so that no other site can reach
// it through a renamed address), and events are JSON posts only.
//
// GET /              the page (its script and style at /display.js and /display.css)
// GET /tree?since=N  the windows as HTML once the view trees have changed past generation N
//                    (or after 20 s, or at once when a new client needs its place; at once,
//                    unanswered, when the page has closed the connection):
//                    {"generation", "html", "width", "height"}. The page changes
//                    only the elements whose content changed; controls take focus in tree order,
//                    a click focuses the control it lands on (Tab goes on from there), and what
//                    lies beneath an alert or a screen over another is inert.
// POST /event        {"type":"tap","x","y"}, {"type":"drag","fromX","fromY","toX","toY"},
//                    a finger's drag as it moves: {"type":"dragStart"|"dragMove"|"dragEnd","x","y","t"}
//                    (t: the page's clock in milliseconds, for the speed of a flick) and
//                    {"type":"dragCancel"}; {"type":"wheel","x","y","dx","dy"},
//                    {"type":"text","text"}, {"type":"key","key":"Backspace"|"Enter"|"Escape"}
//                    (with "path" and "kind": typed into that field, its editing begun if need be),
//                    {"type":"activate","path","kind"} (Enter or Space on a focused control),
//                    {"type":"reveal","path","kind"} (a control Tab reached, scrolled into sight),
//                    {"type":"page","path","kind","page"} (a page dot chosen by key),
//                    {"type":"scroll","path","kind","dx","dy"} (a focused scrolling view moved by key),
//                    {"type":"preferences","reduceMotion"} (the browser's reduced-motion wish),
//                    {"type":"drawn","generation","texts":[[path,kind,x,y,w,h],...]} (where the
//                    page drew the labels' and web views' texts; 409 when the trees changed since).
//                    Each is answered 204; a tap and an activate once the work they set going
//                    has run, naming the trees' generation then in X-Tree-Generation.
// GET /image/NAME    the image NAME of the resource folder
//
// Thread safety: start() and stop() from one thread; the server runs on threads of its own and
// touches views only through blocks on the main run loop, which must be running.
#pragma once

#include <memory>
#include <string>

namespace tessaryn::tools {

class UIDisplay {
 public:
  UIDisplay();
  ~UIDisplay();
  UIDisplay(const UIDisplay&) = delete;
  UIDisplay& operator=(const UIDisplay&) = delete;

  // Serves on 127.0.0.1; port 0 takes a free one. Returns the port; throws std::runtime_error
  // when the port cannot be had.
  int start(int port);
  void stop();
  int port() const;
  std::string url() const;

  // The visible windows as the page shows them (main thread only).
  static std::string renderWindows();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tessaryn::tools
