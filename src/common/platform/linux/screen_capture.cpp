#include "common/platform/screen_capture.h"

#include "common/platform/displays.h"
#include "common/platform/linux/display_thread.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <memory>
#include <string>

namespace orvane::platform {

namespace {

// Xlib's default error handler ends the process; ours only notes the error.
std::atomic<int> lastXError{0};
int noteXError(Display*, XErrorEvent* e) {
  lastXError = e->error_code;
  return 0;
}

struct Area {
  int x = 0, y = 0, w = 0, h = 0;
};

Area firstDisplay(Display* dpy, Window root) {
  auto displays = display_thread::BoundsOnThisThread();
  if (!displays.empty()) {
    const Rect& r = displays.front();
    return {r.Min.X, r.Min.Y, r.Max.X - r.Min.X, r.Max.Y - r.Min.Y};
  }
  XWindowAttributes attrs{};
  XGetWindowAttributes(dpy, root, &attrs);
  return {0, 0, attrs.width, attrs.height};
}

int shiftOf(unsigned long mask) {
  int s = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++s;
  }
  return s;
}

uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  const int shift = shiftOf(mask);
  const unsigned long max = mask >> shift;
  return static_cast<uint8_t>(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

static Result<RgbaImage> captureNow() {
  std::unique_ptr<Display, int (*)(Display*)> dpy(XOpenDisplay(nullptr), XCloseDisplay);
  if (!dpy) return Fail("unable to open the display", Error::Kind::NotFound);
  XSetErrorHandler(noteXError);
  lastXError = 0;
  Window root = DefaultRootWindow(dpy.get());
  Area r = firstDisplay(dpy.get(), root);
  if (r.w <= 0 || r.h <= 0) return Fail("no active display", Error::Kind::NotFound);

  XImage* raw = XGetImage(dpy.get(), root, r.x, r.y, static_cast<unsigned>(r.w), static_cast<unsigned>(r.h),
                          AllPlanes, ZPixmap);
  if (raw == nullptr) return Fail("unable to read the display (X error " + std::to_string(lastXError.load()) + ")");
  auto destroy = [](XImage* i) { XDestroyImage(i); };
  std::unique_ptr<XImage, decltype(destroy)> img(raw, destroy);

  RgbaImage out{r.w, r.h, std::vector<uint8_t>(static_cast<size_t>(r.w) * static_cast<size_t>(r.h) * 4)};
  const bool fast = img->bits_per_pixel == 32 && img->red_mask == 0xff0000 && img->green_mask == 0xff00 &&
                    img->blue_mask == 0xff && img->byte_order == LSBFirst;
  for (int y = 0; y < r.h; ++y) {
    uint8_t* dst = out.rgba.data() + static_cast<size_t>(y) * static_cast<size_t>(r.w) * 4;
    if (fast) {
      const auto* src = reinterpret_cast<const uint8_t*>(img->data + static_cast<ptrdiff_t>(y) * img->bytes_per_line);
      for (int x = 0; x < r.w; ++x, src += 4, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 255;
      }
      continue;
    }
    for (int x = 0; x < r.w; ++x, dst += 4) {
      unsigned long p = XGetPixel(img.get(), x, y);
      dst[0] = channel(p, img->red_mask);
      dst[1] = channel(p, img->green_mask);
      dst[2] = channel(p, img->blue_mask);
      dst[3] = 255;
    }
  }
  return out;
}

Result<RgbaImage> CaptureFirstDisplay(std::chrono::milliseconds limit) {
  // The job owns its result: it may finish after this caller has given up.
  auto out = std::make_shared<Result<RgbaImage>>(Fail("not captured"));
  if (!display_thread::Run([out] { *out = captureNow(); }, limit)) {
    return Fail("the display server did not answer in time", Error::Kind::Timeout);
  }
  return std::move(*out);
}

}  // namespace orvane::platform
