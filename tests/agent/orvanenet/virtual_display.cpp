/*
 * Starts an Xvfb child process, learns the display number it picks through a pipe, and paints the
 * root window of a display in two colours through Xlib. The constructor forks and execs Xvfb with
 * the write end of a close-on-exec pipe left open only in the child. It then reads digits until a
 * newline, end of file or a 20-second limit. The destructor terminates and reaps the child.
 * PaintHalves converts 0xRRGGBB colours with toPixel, and the returned pointer's deleter keeps the
 * connection open until it is released.
 */
#include "virtual_display.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace orvane::testing {

namespace {

// 0xRRGGBB as a pixel of a TrueColor visual with the given masks.
unsigned long toPixel(const Visual* v, unsigned long rgb) {
  // Scales an 8-bit channel to the mask's field: shift is the mask's lowest set bit and max the
  // field's largest value, rounded by adding 127. For mask 0xf800, shift is 11 and max 31, so 255
  // gives (255*31+127)/255 = 31 and 128 gives 16.
  auto place = [](unsigned long value8, unsigned long mask) {
    int shift = 0;
    while (mask != 0 && (mask >> shift & 1) == 0) ++shift;
    const unsigned long max = mask >> shift;
    return ((value8 * max + 127) / 255) << shift;
  };
  return place(rgb >> 16 & 0xff, v->red_mask) | place(rgb >> 8 & 0xff, v->green_mask) | place(rgb & 0xff, v->blue_mask);
}

}  // namespace

VirtualDisplay::VirtualDisplay(const std::string& screen) {
  int fds[2];
  // On failure pid_ stays -1 and name_ stays empty, which the destructor and Name() treat as "not
  // started".
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const std::string fdText = std::to_string(fds[1]);
  pid_ = fork();
  if (pid_ == 0) {
    // Runs only in the child, so the write end survives exec there, while the read end and the
    // parent's copies stay close-on-exec.
    fcntl(fds[1], F_SETFD, 0);  // the one descriptor Xvfb keeps
    execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fdText.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
          static_cast<char*>(nullptr));
    // Reached only if exec fails; the child never returns into the test's code.
    _exit(127);
  }
  // The parent drops its write end so that read sees end of file once Xvfb exits without writing a
  // number.
  close(fds[1]);
  std::string digits;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A failed fork leaves pid_ at -1 and skips the loop; the 500 ms poll lets the deadline be
  // checked while Xvfb is silent.
  while (pid_ > 0 && std::chrono::steady_clock::now() < limit) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    char c;
    if (read(fds[0], &c, 1) != 1) break;  // Xvfb ended without a display
    if (c == '\n') {
      // An empty line leaves name_ empty; otherwise digits "5" become ":5".
      if (!digits.empty()) name_ = ":" + digits;
      break;
    }
    digits += c;
  }
  close(fds[0]);
}

VirtualDisplay::~VirtualDisplay() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::shared_ptr<void> PaintHalves(const std::string& display, unsigned long left, unsigned long right) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return nullptr;
  const int screen = DefaultScreen(dpy);
  // An odd width gives the extra column to the right half: for w = 1025 the left fill is 512 wide
  // and the right starts at x = 512 with width 513.
  const int w = DisplayWidth(dpy, screen), h = DisplayHeight(dpy, screen);
  const Window root = RootWindow(dpy, screen);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  const Visual* visual = DefaultVisual(dpy, screen);
  XSetForeground(dpy, gc, toPixel(visual, left));
  XFillRectangle(dpy, root, gc, 0, 0, static_cast<unsigned>(w / 2), static_cast<unsigned>(h));
  XSetForeground(dpy, gc, toPixel(visual, right));
  XFillRectangle(dpy, root, gc, w / 2, 0, static_cast<unsigned>(w - w / 2), static_cast<unsigned>(h));
  XFreeGC(dpy, gc);
  // Waits until the server has processed the fills, so a capture taken after this call already
  // sees the colours.
  XSync(dpy, False);
  return std::shared_ptr<void>(dpy, [](void* d) { XCloseDisplay(static_cast<Display*>(d)); });
}

}  // namespace orvane::testing
