#include "common/platform/displays.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "common/platform/linux/display_thread.h"

namespace orvane::platform {

json::OrderedJson Rect::ToJson() const {
  return json::OrderedJson{{"Min", {{"X", Min.X}, {"Y", Min.Y}}}, {"Max", {{"X", Max.X}, {"Y", Max.Y}}}};
}

std::vector<Rect> DisplayBounds(std::chrono::milliseconds limit) {
  auto out = std::make_shared<std::vector<Rect>>();
  // The job owns its result: it may finish after this caller has given up.
  if (!display_thread::Run([out] { *out = display_thread::BoundsOnThisThread(); }, limit)) return {};
  return std::move(*out);
}

std::vector<Rect> display_thread::BoundsOnThisThread() {
  std::vector<Rect> out;
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return out;
  Display* dpy = XOpenDisplay(name);
  if (dpy == nullptr) return out;
  int eventBase = 0, errorBase = 0;
  if (XRRQueryExtension(dpy, &eventBase, &errorBase)) {
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy));
    if (res != nullptr) {
      // CRTCs with a mode are the active displays; their order is the server's.
      for (int i = 0; i < res->ncrtc; ++i) {
        XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, res->crtcs[i]);
        if (crtc == nullptr) continue;
        if (crtc->mode != None && crtc->width > 0 && crtc->height > 0) {
          out.push_back(Rect{{crtc->x, crtc->y},
                             {crtc->x + static_cast<int>(crtc->width), crtc->y + static_cast<int>(crtc->height)}});
        }
        XRRFreeCrtcInfo(crtc);
      }
      XRRFreeScreenResources(res);
    }
  }
  if (out.empty()) {
    // A server without XRandR outputs (Xvfb has none by default) still has its screen.
    const int screen = DefaultScreen(dpy);
    out.push_back(Rect{{0, 0}, {DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)}});
  }
  XCloseDisplay(dpy);
  return out;
}

}  // namespace orvane::platform
