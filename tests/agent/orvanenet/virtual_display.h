#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

// An X server for tests, kept apart from Xlib's macros (which clash with
// generated protobuf code).
namespace orvane::testing {

// Xvfb on a display number it chooses itself; ready once it has written that
// number to a pipe (-displayfd), which it does when it accepts clients.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& screen);  // "WxHxDepth"
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  // ":N", or empty when the server did not come up.
  const std::string& Name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Fills the left and right halves of the root window with two 0xRRGGBB
// colours; the connection stays open while the result lives. Null on failure.
std::shared_ptr<void> PaintHalves(const std::string& display, unsigned long left, unsigned long right);

}  // namespace orvane::testing
