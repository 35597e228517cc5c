/*
 * Fetches and verifies a newer peer executable. Update refuses offers not newer than the current
 * version. download then asks the server with HEAD for a file name and size, downloads into the
 * temporary folder with resume, and checks the file's SHA-256 against the offered hash. CalcHash,
 * which the checker also uses, gives the lower-case hex digest that decodeHash's normalised form
 * is compared with.
 */
#include "check/updater.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <boost/url/parse.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "common/files.h"
#include "common/logger.h"
#include "common/semver.h"

namespace orvane::check {
namespace {

namespace fs = std::filesystem;

Result<std::string> decodeHash(const std::string& hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Characters are checked before length, so a bad character is reported even in a string of the
  // wrong length.
  for (size_t i = 0; i < hex.size(); ++i) {
    if (nibble(hex[i]) < 0) return Fail(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", static_cast<unsigned char>(hex[i]), hex[i]), Error::Kind::Invalid);
  }
  if (hex.size() % 2 != 0) return Fail("encoding/hex: odd length hex string", Error::Kind::Invalid);
  // A SHA-256 digest is 32 bytes; anything else can never match.
  if (hex.size() != 64) return Fail(fmt::format("invalid SHA-256 hash length: {} bytes", hex.size() / 2), Error::Kind::Invalid);
  // Lower-cased to match CalcHash's output, so an upper-case digest still matches.
  std::string lower;
  for (char c : hex) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// A file name only: whatever folders a server puts in front are dropped, so a
// download can never land outside the temporary folder.
std::string safeBaseName(std::string name) {
  // Example: "dl/../agent" becomes "agent"; "." and ".." become empty, which callers treat as no
  // name.
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  if (name == "." || name == "..") return "";
  return name;
}

std::string nameFromDisposition(const std::string& header) {
  // filename*=UTF-8''pct-encoded wins over filename="plain".
  std::string plain, extended;
  size_t pos = 0;
  while (pos < header.size()) {
    // Parameters are split on ';' and trimmed, and keys are compared case-insensitively.
    size_t semi = header.find(';', pos);
    std::string part = header.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
    pos = semi == std::string::npos ? header.size() : semi + 1;
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.erase(part.begin());
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.pop_back();
    const auto eq = part.find('=');
    if (eq == std::string::npos) continue;
    std::string key = part.substr(0, eq);
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = part.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (key == "filename") plain = value;
    if (key == "filename*") {
      const auto quote = value.find("''");
      // Everything up to the two quotes (charset and language) is dropped without being applied;
      // %XX pairs are decoded and a stray % is kept. Example: UTF-8''my%20agent gives "my agent".
      std::string enc = quote == std::string::npos ? value : value.substr(quote + 2);
      std::string dec;
      for (size_t i = 0; i < enc.size(); ++i) {
        if (enc[i] == '%' && i + 2 < enc.size() && std::isxdigit(static_cast<unsigned char>(enc[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(enc[i + 2]))) {
          dec += static_cast<char>(std::stoi(enc.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          dec += enc[i];
        }
      }
      extended = dec;
    }
  }
  return safeBaseName(extended.empty() ? plain : extended);
}

std::string nameFromUrl(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return "";
  std::string last;
  // The last path segment as boost::urls yields it; query and fragment are not part of it.
  for (auto seg : parsed->segments()) last = seg;
  return safeBaseName(last);
}

class updater : public Updater {
 public:
  updater(std::string name, std::string dir, std::shared_ptr<http::Client> client)
      : dir_(std::move(dir)), name_(std::move(name)), client_(std::move(client)) {
    // A failure to create the folder is only logged here.
    if (auto st = files::MakeDirs(dir_); !st) {
      logger::Warningf(name_, "Unable to create the temp directory", {{"error", st.error().message}, {"path", dir_}});
    }
  }

  std::string GetTmpDir() const override { return dir_; }

  Result<std::string> Update(const std::string& currentVersion, const std::optional<UpdateResponse>& response) override {
    // An empty path tells the checker there is nothing to install.
    if (!response) return std::string();
    auto incoming = semver::Parse(response->version);
    if (!incoming) return Fail(incoming.error());
    // An unparseable current version, such as none recorded yet, skips the check; equal versions
    // are refused too, so 1.3.0 offered over 1.3.0 fails.
    if (auto current = semver::Parse(currentVersion); current && semver::Compare(*current, *incoming) >= 0) {
      return Fail(fmt::format("Current version is newer than the incoming version: {} > {}", currentVersion, response->version));
    }
    return download(*response);
  }

 private:
  Result<std::string> download(const UpdateResponse& response) {
    auto want = decodeHash(response.hash);
    if (!want) return Fail(want.error());

    // A HEAD first, for the file name the server gives and the full size.
    std::string name;
    int64_t total = -1;
    http::Request head;
    head.method = "HEAD";
    head.url = response.url;
    head.timeout = std::chrono::seconds(60);
    // The HEAD is best effort: on failure or a non-2xx status, name and size stay unknown (total
    // -1).
    if (auto res = client_->Do(head); res && res->status >= 200 && res->status <= 299) {
      name = nameFromDisposition(res->Header("Content-Disposition"));
      const std::string length = res->Header("Content-Length");
      if (!length.empty()) {
        try {
          total = std::stoll(length);
        } catch (...) {
          total = -1;
        }
      }
    }
    // Without a Content-Disposition name, the URL's last segment names the file.
    if (name.empty()) name = nameFromUrl(response.url);
    if (name.empty()) return Fail("no filename could be determined", Error::Kind::Invalid);
    const std::string path = dir_ + "/" + name;

    std::error_code ec;
    const auto existing = fs::is_regular_file(path, ec) ? fs::file_size(path, ec) : 0;
    // A file of exactly the announced non-zero size is taken as finished and not fetched again;
    // its hash is still checked below. Example: total 1000 and existing 1000 skips the download,
    // existing 400 resumes.
    const bool complete = total >= 0 && existing == static_cast<uint64_t>(total) && existing > 0;
    if (!complete) {
      // A file larger than the announced size cannot be a prefix of it, so it is removed first.
      if (total >= 0 && existing > static_cast<uint64_t>(total)) fs::remove(path, ec);
      http::DownloadRequest req;
      req.url = response.url;
      req.path = path;
      req.resume = true;
      auto res = client_->Download(req);
      if (!res && res.error().kind == Error::Kind::Http && res.error().httpStatus == 416) {
        // The partial file is no prefix the server can continue: start over.
        fs::remove(path, ec);
        req.resume = false;
        res = client_->Download(req);
      }
      if (!res) return Fail(res.error());
    }

    auto got = CalcHash(path);
    if (!got) return Fail(got.error());
    // A mismatching file is removed so the next attempt downloads afresh instead of resuming a bad
    // file.
    if (*got != *want) {
      fs::remove(path, ec);
      return Fail(std::string(kChecksumMismatch));
    }
    return path;
  }

  std::string dir_;
  std::string name_;
  std::shared_ptr<http::Client> client_;
};

}  // namespace

Result<std::string> CalcHash(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  // Open failures carry the NotFound kind.
  if (!f) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)), Error::Kind::NotFound);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Fail("sha256: cannot initialise");
  // Hashed in 1 MiB chunks so large executables are never read whole.
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    const size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) return Fail("sha256: update failed");
    if (n < buf.size()) {
      if (std::ferror(f.get())) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return Fail("sha256: final failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Two lower-case hex digits per byte: 64 characters for SHA-256.
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

std::shared_ptr<Updater> NewUpdater(std::string name, std::string dir, std::shared_ptr<http::Client> client) {
  // A null client gets a default one.
  if (!client) client = http::NewClient();
  return std::make_shared<updater>(std::move(name), std::move(dir), std::move(client));
}

}  // namespace orvane::check
