/*
 * Unpacks a ZIP bundle into the cache with libzip in two passes over the archive. listMembers
 * reads the central directory and turns Members away by name, link type, count, total declared
 * size and expansion ratio before anything is created on disk. extract then writes the members in
 * directory order, each held to its declared size. After that, getAppDir looks for the single
 * "index.html" below the target, and Unzip lists that folder and everything below it as cache
 * entries, using walk's sorted depth-first order.
 */
#include "agent/cache/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "common/paths.h"

namespace orvane::cache {
namespace {

namespace fs = std::filesystem;

// zip_discard closes the archive without writing anything back, which suits an archive opened
// read-only.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

// One central-directory entry with what extraction needs; `dest` is the joined target path that
// was checked against the target folder.
struct Member {
  zip_uint64_t index = 0;
  std::string name;
  std::string dest;
  bool dir = false;
  mode_t mode = 0;  // permission bits from the archive; 0 when it gives none
  zip_uint64_t size = 0;
};

// The added "/" stops a sibling that only shares the prefix from counting: a base of "/c/x"
// accepts "/c/x/a" but not "/c/xy".
bool inside(const std::string& base, const std::string& path) {
  return path == base || path.starts_with(base + "/");
}

// Reads the central directory and refuses what must never be extracted.
Result<std::vector<Member>> listMembers(zip_t* z, const std::string& target, uint64_t archiveSize,
                                        const DownloaderOptions& o) {
  // A negative count means libzip could not read the directory; the member limit is checked before
  // any per-member work or allocation.
  const zip_int64_t n = zip_get_num_entries(z, 0);
  if (n < 0) return Fail("zip: cannot read the archive's directory");
  if (static_cast<uint64_t>(n) > o.maxBundleMembers) {
    return Fail(fmt::format("zip: {} members, more than the {} a bundle may hold", n, o.maxBundleMembers));
  }
  std::vector<Member> members;
  members.reserve(static_cast<size_t>(n));
  uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(n); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, i, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
      return Fail(fmt::format("zip: member {}: {}", i, zip_strerror(z)));
    }
    Member m;
    m.index = i;
    m.name = st.name;
    m.dir = m.name.ends_with('/');
    m.size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // Only archives made on Unix carry a mode, in the upper 16 bits of the external attributes;
    // members from other systems keep mode 0 and are folders only when their name ends in "/".
    if (zip_file_get_external_attributes(z, i, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
      const mode_t unixMode = static_cast<mode_t>(attributes >> 16);
      if (S_ISLNK(unixMode)) return Fail(fmt::format("zip: {}: symbolic links are not allowed in a bundle", m.name));
      if (S_ISDIR(unixMode)) m.dir = true;
      // Only the permission bits are kept; setuid, setgid and sticky bits are dropped.
      m.mode = unixMode & 0777;
    }
    if (m.name.starts_with('/')) return Fail(fmt::format("zip: {}: absolute member names are not allowed", m.name));
    // The containment test runs on the joined path, so a name is judged by where it lands rather
    // than by how its text reads.
    m.dest = paths::Join(target, m.name);
    if (!inside(target, m.dest)) return Fail(fmt::format("zip: {}: illegal file path", m.name));
    // A member without a declared size counts as 0 here, and extract then accepts no data for it.
    total += m.size;
    members.push_back(std::move(m));
  }
  // Declared sizes are what the extraction below holds each member to.
  if (total > o.maxBundleBytes) {
    return Fail(fmt::format("zip: expands to {} bytes, more than the {} a bundle may hold", total, o.maxBundleBytes));
  }
  // The ratio rule applies only above ratioFreeBytes, with integer division and a size of at least
  // 1: a 1000-byte archive that declares 500000 bytes gives 500, which fails a limit of 100.
  if (total > o.ratioFreeBytes && total / std::max<uint64_t>(archiveSize, 1) > o.maxBundleRatio) {
    return Fail(fmt::format("zip: expands {} bytes to {}, more than {} times its size", archiveSize, total,
                            o.maxBundleRatio));
  }
  return members;
}

// Members are written in directory order, so a file's folder must be the target itself or come
// from an earlier folder member, or the open below fails.
Status extract(zip_t* z, const Member& m) {
  if (m.dir) {
    std::error_code ec;
    fs::create_directories(m.dest, ec);
    if (ec) return Fail(fmt::format("mkdir {}: {}", m.dest, ec.message()));
    // Keep the folder writable and listable for us, or nothing could go in it
    // nor could the clean-up remove it.
    ::chmod(m.dest.c_str(), (m.mode == 0 ? 0755 : m.mode) | 0700);
    return {};
  }
  // The folder must exist already; O_NOFOLLOW keeps a link from redirecting the write.
  const int fd = ::open(m.dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return Fail(fmt::format("open {}: {}", m.dest, std::strerror(errno)));
  // Closes the descriptor on every return path, including the error returns inside the copy loop.
  auto closeFd = std::unique_ptr<int, void (*)(int*)>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  ZipFilePtr f(zip_fopen_index(z, m.index, 0));
  if (!f) return Fail(fmt::format("zip: {}: {}", m.name, zip_strerror(z)));
  std::vector<char> buf(64 * 1024);
  zip_uint64_t written = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
    if (n < 0) return Fail(fmt::format("zip: {}: {}", m.name, zip_file_strerror(f.get())));
    if (n == 0) break;
    written += static_cast<zip_uint64_t>(n);
    // The running total is checked against the declared size: a member that declares 100 bytes
    // fails as soon as a read brings it past 100.
    if (written > m.size) return Fail(fmt::format("zip: {}: more data than its declared size", m.name));
    const char* p = buf.data();
    size_t left = static_cast<size_t>(n);
    // write may take fewer bytes than asked, so the loop retries the rest and repeats a call that
    // a signal interrupted.
    while (left > 0) {
      const ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(fmt::format("write {}: {}", m.dest, std::strerror(errno)));
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  return {};
}

// Depth-first, names of each folder in byte order; the folder itself first.
// `fn` gets the full path and the path relative to `root` ("" for the root).
Status walk(const std::string& root, const std::string& rel,
            const std::function<Status(const std::string&, const std::string&)>& fn) {
  // `fn` sees each path before it is examined, so it also gets non-folder paths, and a path that
  // lstat then fails on ends the walk.
  const std::string full = rel.empty() ? root : root + "/" + rel;
  if (auto s = fn(full, rel); !s) return s;
  struct stat st;
  // lstat reports a link as a link, so a symbolic link is passed to `fn` but never followed into.
  if (::lstat(full.c_str(), &st) != 0) return Fail(fmt::format("lstat {}: {}", full, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return {};
  std::vector<std::string> names;
  std::error_code ec;
  // All names are read before recursing and are then sorted, so the order does not depend on the
  // file system.
  for (fs::directory_iterator it(full, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Fail(fmt::format("open {}: {}", full, ec.message()));
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (auto s = walk(root, rel.empty() ? name : rel + "/" + name, fn); !s) return s;
  }
  return {};
}

// The root itself is left out because its rel is empty. With target/app/index.html the result is
// target/app; two "index.html" files at any depths give kMultipleIndex.
Result<std::string> getAppDir(const std::string& target) {
  std::vector<std::string> found;
  auto s = walk(target, "", [&](const std::string& full, const std::string& rel) -> Status {
    if (!rel.empty() && fs::path(full).filename() == "index.html") found.push_back(full);
    return {};
  });
  if (!s) return Fail(s.error());
  if (found.size() > 1) return Fail(std::string(kMultipleIndex));
  if (found.empty()) return Fail(std::string(kMissingIndex));
  return fs::path(found.front()).parent_path().string();
}

}  // namespace

Result<EntryMap> Unzip(const std::string& url, const std::string& archive, const std::string& target,
                       const std::string& id, const DownloaderOptions& options, const MimeTable& mime) {
  int err = 0;
  // ZIP_CHECKCONS makes libzip check the archive's structure for consistency when it opens it.
  ZipPtr z(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string text = fmt::format("zip: {}: {}", archive, zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return Fail(text);
  }
  struct stat ast;
  // When stat fails the size is 0, which the ratio check treats as 1.
  const uint64_t archiveSize = ::stat(archive.c_str(), &ast) == 0 ? static_cast<uint64_t>(ast.st_size) : 0;
  auto members = listMembers(z.get(), target, archiveSize, options);
  if (!members) return Fail(members.error());

  // The target is created only after the listing passed, so a refused archive leaves nothing
  // behind in the cache folder.
  if (auto s = files::MakeDirs(target); !s) return Fail(s.error());
  ::chmod(target.c_str(), 0755);
  for (const auto& m : *members) {
    if (auto s = extract(z.get(), m); !s) return Fail(s.error());
  }

  auto appDir = getAppDir(target);
  if (!appDir) return Fail(appDir.error());

  EntryMap entries;
  // The bundle's own entry points at the app folder and has expiration 0 and length 0; the cache
  // sets the expiration when it stores the entries.
  entries[url] = Entry{id, 0, *appDir, std::string(kBundleContentType), 0};
  auto s = walk(*appDir, "", [&](const std::string& full, const std::string& rel) -> Status {
    if (rel.empty()) return {};
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) return Fail(fmt::format("lstat {}: {}", full, std::strerror(errno)));
    // Folders below the app folder get entries too. For rel "css/a.css" the key is
    // paths::Join(url, "css/a.css") and the entry id is id + "/css/a.css"; the cache finds a
    // bundle's items through that id prefix.
    entries[paths::Join(url, rel)] = Entry{id + "/" + rel, 0, full, mime.ByPath(full), static_cast<int64_t>(st.st_size)};
    return {};
  });
  if (!s) return Fail(s.error());
  return entries;
}

}  // namespace orvane::cache
