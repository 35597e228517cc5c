/*
 * Scales RGBA screenshots with a separable three-lobe Lanczos filter and encodes them as JPEG and
 * base64. computeTaps precomputes, for each output column or row, the span of source pixels and
 * their normalised weights. ResizeLanczos3 applies the column taps into a float buffer, then the
 * row taps from that buffer into bytes. EncodeJpeg drives libjpeg into a memory buffer, with an
 * error hook that jumps back so the buffer is freed. Base64 wraps OpenSSL's block encoder.
 */
#include "agent/orvanenet/handler/image.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

namespace orvane::orvanenet::handler {

namespace {

constexpr double kLobes = 3.0;

// The x=0 case returns the limit 1 and avoids 0/0.
double sinc(double x) {
  if (x == 0) return 1.0;
  x *= M_PI;
  return std::sin(x) / x;
}

// Zero outside (-3, 3), so only source pixels within three lobes of the centre contribute.
double lanczos3(double x) {
  if (x <= -kLobes || x >= kLobes) return 0.0;
  return sinc(x) * sinc(x / kLobes);
}

// For each destination index, the first source index and the normalised weights.
struct Taps {
  std::vector<int> start;
  std::vector<int> count;
  std::vector<float> weights;  // count[i] weights per destination index, packed
  // offset[i] is where destination i's weights begin in the packed weights array.
  std::vector<size_t> offset;
};

Taps computeTaps(int srcLen, int dstLen) {
  Taps t;
  // For example, 1920 to 711 gives scale≈2.70 and support≈8.1, so an interior output pixel blends
  // about 17 source pixels. When enlarging, stretch stays 1 and support is 3.
  const double scale = static_cast<double>(srcLen) / dstLen;
  const double stretch = std::max(scale, 1.0);  // widen the filter when shrinking
  const double support = kLobes * stretch;
  t.start.resize(static_cast<size_t>(dstLen));
  t.count.resize(static_cast<size_t>(dstLen));
  t.offset.resize(static_cast<size_t>(dstLen));
  for (int i = 0; i < dstLen; ++i) {
    // Pixel i covers [i, i+1) in output space, so its centre maps to (i+0.5)*scale in source
    // space. Source pixel j is centred at j+0.5.
    const double center = (i + 0.5) * scale;
    // Near the edges the window is clipped to the image. Dividing by the sum of the remaining
    // weights keeps the brightness unchanged.
    int lo = std::max(0, static_cast<int>(std::floor(center - support)));
    int hi = std::min(srcLen - 1, static_cast<int>(std::ceil(center + support)));
    t.offset[static_cast<size_t>(i)] = t.weights.size();
    double sum = 0;
    std::vector<double> w;
    for (int j = lo; j <= hi; ++j) {
      double v = lanczos3((j + 0.5 - center) / stretch);
      w.push_back(v);
      sum += v;
    }
    // Guards the division when every tap has zero weight.
    if (sum == 0) sum = 1;
    for (double v : w) t.weights.push_back(static_cast<float>(v / sum));
    t.start[static_cast<size_t>(i)] = lo;
    t.count[static_cast<size_t>(i)] = hi - lo + 1;
  }
  return t;
}

// The negative lobes can push values below 0 or above 255, so results are rounded and clamped.
uint8_t clampByte(float v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

int ScaledWidth(int width, int height, int newHeight) {
  // A non-positive source height yields width 0. For example, 1080x1920 at height 400 gives
  // floor(225 + 0.7) = 225.
  if (height <= 0) return 0;
  return static_cast<int>(std::floor(static_cast<double>(width) * newHeight / height + 0.7));
}

Image ResizeLanczos3(const Image& src, int width, int height) {
  // A same-size request returns a copy with no filtering.
  if (src.width == width && src.height == height) return src;
  Image out{width, height, {}};
  // Any non-positive size returns an image with the requested dimensions and no pixel data.
  if (width <= 0 || height <= 0 || src.width <= 0 || src.height <= 0) return out;

  // Horizontal pass into a float buffer of src.height rows, then vertical.
  const Taps hx = computeTaps(src.width, width);
  // The horizontal pass runs first and produces width x src.height pixels of 4 floats. Alpha is
  // filtered like the colour channels.
  std::vector<float> mid(static_cast<size_t>(width) * static_cast<size_t>(src.height) * 4);
  for (int y = 0; y < src.height; ++y) {
    const uint8_t* row = src.rgba.data() + static_cast<size_t>(y) * static_cast<size_t>(src.width) * 4;
    float* dst = mid.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 4;
    for (int x = 0; x < width; ++x) {
      const auto xi = static_cast<size_t>(x);
      const float* w = hx.weights.data() + hx.offset[xi];
      float acc[4] = {0, 0, 0, 0};
      // Starts at the first source pixel of this output column's window.
      const uint8_t* p = row + static_cast<size_t>(hx.start[xi]) * 4;
      for (int k = 0; k < hx.count[xi]; ++k, p += 4) {
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
      }
      for (int c = 0; c < 4; ++c) dst[xi * 4 + static_cast<size_t>(c)] = acc[c];
    }
  }

  const Taps vy = computeTaps(src.height, height);
  out.rgba.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  const size_t stride = static_cast<size_t>(width) * 4;
  for (int y = 0; y < height; ++y) {
    const auto yi = static_cast<size_t>(y);
    const float* w = vy.weights.data() + vy.offset[yi];
    uint8_t* dst = out.rgba.data() + yi * stride;
    // Each output row sums its weighted mid rows at full float precision before clamping.
    std::vector<float> acc(stride, 0.0f);
    for (int k = 0; k < vy.count[yi]; ++k) {
      const float* srow = mid.data() + static_cast<size_t>(vy.start[yi] + k) * stride;
      for (size_t i = 0; i < stride; ++i) acc[i] += w[k] * srow[i];
    }
    for (size_t i = 0; i < stride; ++i) dst[i] = clampByte(acc[i]);
  }
  return out;
}

namespace {

// mgr must stay the first member, so the cinfo->err pointer, which points at mgr, can be cast back
// to the whole struct.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default error_exit. It formats the message into the struct and jumps back to
// the setjmp in EncodeJpeg instead of returning.
void onJpegError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  longjmp(err->jump, 1);
}

}  // namespace

Result<std::string> EncodeJpeg(const Image& img, int quality) {
  // The pixel buffer must be exactly width*height*4 bytes, because rows are read by stride below.
  if (img.width <= 0 || img.height <= 0 ||
      img.rgba.size() != static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 4) {
    return Fail("jpeg: invalid image", Error::Kind::Invalid);
  }
  jpeg_compress_struct cinfo{};
  JpegError err{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = onJpegError;
  // Non-zero only when onJpegError jumps back here. Cleanup then frees the compressor and any
  // output buffer jpeg_mem_dest has allocated.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return Fail(std::string("jpeg: ") + err.message);
  }
  jpeg_create_compress(&cinfo);
  // libjpeg allocates and grows buffer itself; size holds its final length after finishing.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(img.width);
  cinfo.image_height = static_cast<JDIMENSION>(img.height);
  cinfo.input_components = 4;
  // Four components with the RGBA layout let libjpeg convert each pixel and drop alpha.
  cinfo.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);
  // TRUE restricts the quantisation tables to baseline values.
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = static_cast<size_t>(img.width) * 4;
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg's row type is non-const, hence the cast.
    JSAMPROW row = const_cast<JSAMPROW>(img.rgba.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  // The bytes are copied out before libjpeg's buffer is freed.
  std::string out(reinterpret_cast<const char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

std::string Base64(std::string_view data) {
  // Four output characters per three input bytes (rounded up), plus one byte for the terminating
  // NUL that EVP_EncodeBlock writes. For example, 5 bytes gives room for 9, and n=8 trims the
  // result to 8.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace orvane::orvanenet::handler
