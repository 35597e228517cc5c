// ZIP bundles as downloaded: unpacked into a fresh folder, nothing may land
// outside it.
#include <filesystem>
#include <fstream>

#include "agent/cache/bundle.h"
#include "fuzz_support.h"

using namespace orvane;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietLogger(), true);
  (void)quiet;
  static const cache::MimeTable mime("");
  static const cache::DownloaderOptions options = [] {
    cache::DownloaderOptions o;
    o.maxBundleBytes = 4u << 20;  // keeps every run fast; the checks are the same
    o.ratioFreeBytes = 1u << 20;
    o.maxBundleMembers = 200;
    return o;
  }();
  const fs::path root = fs::path(fuzz::ScratchDir()) / "bundle";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root / "cache");
  const std::string archive = (root / "archive.zip").string();
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::string target = (root / "cache" / "bundle-id").string();
  (void)cache::Unzip("http://127.0.0.1/b.zip", archive, target, "bundle-id", options, mime);

  // Only the archive and the bundle's own folder may exist below root.
  for (const auto& e : fs::recursive_directory_iterator(root, fs::directory_options::none, ec)) {
    if (e.is_symlink()) fuzz::Broken("a bundle member was unpacked as a link");
    const auto rel = e.path().lexically_relative(root).string();
    if (rel == "archive.zip" || rel == "cache" || rel == "cache/bundle-id" || rel.starts_with("cache/bundle-id/")) {
      continue;
    }
    fuzz::Broken("a bundle member landed outside its folder");
  }
  return 0;
}
