/*
 * Implements the HTTP client on libcurl, which is loaded with dlopen on first use and then reached
 * only through the function pointers in Curl. Do and Download each build an Easy handle, apply
 * commonOptions, attach their own body and header callbacks, and run one blocking transfer.
 * Afterwards they turn libcurl's result code, the callbacks' flags and the response status into a
 * Result. NewClient returns a CurlClient holding the default timeout and user agent.
 */
#include "common/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace orvane::http {
namespace {

// libcurl brings some twenty more libraries with it (two TLS stacks among
// them) that set themselves up as they load. It is loaded on the first request
// instead of at start, so a program that makes no outbound request for a long
// time (the watchdog between updates) does not keep all that resident.
struct Curl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  std::string error;  // why loading failed; empty once loaded
};

template <typename F>
bool resolve(void* lib, const char* name, F& fn, std::string& error) {
  // Records only the first missing symbol in error; later misses keep that message but still
  // return false.
  fn = reinterpret_cast<F>(dlsym(lib, name));
  if (fn == nullptr && error.empty()) error = std::string("libcurl: missing ") + name;
  return fn != nullptr;
}

// Loaded once and never unloaded: its TLS libraries cannot be unloaded safely.
const Curl& curl() {
  // A function-local static is built once, even with concurrent callers. A failed load is kept, so
  // every later call returns the same error without trying again.
  static const Curl lib = [] {
    Curl c;
    void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* why = dlerror();
      c.error = std::string("cannot load libcurl: ") + (why ? why : "unknown error");
      return c;
    }
    bool ok = resolve(h, "curl_global_init", c.global_init, c.error);
    // resolve comes before && ok, so every symbol is looked up even after one is missing.
    ok = resolve(h, "curl_easy_init", c.easy_init, c.error) && ok;
    ok = resolve(h, "curl_easy_cleanup", c.easy_cleanup, c.error) && ok;
    ok = resolve(h, "curl_easy_setopt", c.easy_setopt, c.error) && ok;
    ok = resolve(h, "curl_easy_perform", c.easy_perform, c.error) && ok;
    ok = resolve(h, "curl_easy_getinfo", c.easy_getinfo, c.error) && ok;
    ok = resolve(h, "curl_easy_strerror", c.easy_strerror, c.error) && ok;
    ok = resolve(h, "curl_slist_append", c.slist_append, c.error) && ok;
    ok = resolve(h, "curl_slist_free_all", c.slist_free_all, c.error) && ok;
    if (ok) {
      // global_init runs only when every pointer was found, because the error text needs
      // easy_strerror.
      if (const CURLcode rc = c.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        c.error = std::string("libcurl: initialisation failed: ") + c.easy_strerror(rc);
      }
    }
    return c;
  }();
  return lib;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Only made once curl() has loaded.
struct Easy {
  // h can be null when easy_init fails; Do and Download check it before use.
  CURL* h = curl().easy_init();
  curl_slist* headers = nullptr;
  // Zeroed so that an empty string means libcurl wrote no detail, which curlError checks.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Easy() = default;
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  ~Easy() {
    if (headers) curl().slist_free_all(headers);
    if (h) curl().easy_cleanup(h);
  }
};

Error curlError(CURLcode code, const char* errbuf, const std::string& method, const std::string& url) {
  // A time-out uses the shared wording of TimeoutError; URL and protocol errors become Invalid,
  // and everything else is Network.
  if (code == CURLE_OPERATION_TIMEDOUT) return TimeoutError(method, url);
  const std::string detail = errbuf[0] != '\0' ? errbuf : curl().easy_strerror(code);
  Error::Kind kind = Error::Kind::Network;
  std::string text;
  if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
    kind = Error::Kind::Invalid;
    text = fmt::format("{} \"{}\": {}", method, url, detail);
  } else if (code == CURLE_TOO_MANY_REDIRECTS) {
    text = fmt::format("{} \"{}\": stopped after 10 redirects", method, url);
  } else {
    text = fmt::format("{} \"{}\": {}", method, url, detail);
  }
  return Error(text, kind);
}

// libcurl calls this once per header line, including the status line and the blank line that ends
// the headers. Returning size * n keeps the transfer going. Each status line clears the list, so
// only the final answer's headers remain. Lines without a colon, such as the blank "\r\n", are
// skipped. "Content-Type:  text/plain\r\n" is stored as ("Content-Type", "text/plain"), with the
// value trimmed and the name kept as sent.
size_t collectHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<Headers*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new answer after a redirect or a 100 Continue
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  headers->emplace_back(std::string(name), std::string(value));
  return size * n;
}

struct BodySink {
  std::string* body;
  uint64_t limit;
  bool overflow = false;
};

size_t collectBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t len = size * n;
  // With 60 MiB already held, a 5 MiB chunk and a 64 MiB limit, 65 MiB is over the limit and the
  // chunk is refused. Returning fewer bytes than offered makes libcurl stop with a write error,
  // which Do then reports as too large.
  if (sink->body->size() + len > sink->limit) {
    sink->overflow = true;
    return 0;  // aborts the transfer
  }
  sink->body->append(data, len);
  return len;
}

// Requests to this machine never go through a proxy, whatever the proxy
// variables say (as Go's client does); the environment's own exceptions stay.
std::string noProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    if (std::string_view(v) == "*") return "*";
    return std::string(v) + "," + list;
  }
  return list;
}

void commonOptions(Easy& e, const std::string& method, const std::string& url, std::chrono::milliseconds timeout,
                   int maxRedirects, const Headers& headers, const std::string& userAgent) {
  curl().easy_setopt(e.h, CURLOPT_URL, url.c_str());
  curl().easy_setopt(e.h, CURLOPT_ERRORBUFFER, e.errbuf);
  curl().easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(e.h, CURLOPT_USERAGENT, userAgent.c_str());
  // An empty string offers every encoding libcurl supports, and libcurl decodes the body before
  // the write callback sees it.
  curl().easy_setopt(e.h, CURLOPT_ACCEPT_ENCODING, "");
  // Limits both the first request and every redirect target to http and https.
  curl().easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(e.h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(e.h, CURLOPT_NOPROXY, noProxyList().c_str());
  // With -1, FOLLOWLOCATION stays off, so a 3xx answer is returned as it is.
  if (maxRedirects >= 0) {
    curl().easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 1L);
    curl().easy_setopt(e.h, CURLOPT_MAXREDIRS, static_cast<long>(maxRedirects));
  }
  // A zero timeout sets nothing, which leaves the transfer without a time limit.
  if (timeout.count() > 0) curl().easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (method == "HEAD") {
    curl().easy_setopt(e.h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl().easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  for (const auto& [k, v] : headers) {
    // Each header is sent as "Name: value". The list lives in the Easy handle because libcurl
    // reads it during perform, and the destructor frees it.
    e.headers = curl().slist_append(e.headers, fmt::format("{}: {}", k, v).c_str());
  }
  if (e.headers) curl().easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(ClientOptions o) : opts_(std::move(o)) {}

  Result<Response> Do(const Request& req) override {
    // A failed load is reported on every call, with the message kept by curl().
    if (const auto& lib = curl(); !lib.error.empty()) return Fail(lib.error);
    Easy e;
    if (!e.h) return Fail("cannot create an HTTP handle");
    commonOptions(e, req.method, req.url, effective(req.timeout), req.maxRedirects, req.headers, opts_.userAgent);
    // Methods other than GET and HEAD always get a body, possibly empty; GET gets one only when
    // the request holds one.
    if (!req.body.empty() || (req.method != "GET" && req.method != "HEAD")) {
      // POSTFIELDS keeps a pointer to req.body, which stays alive because perform returns before
      // Do does.
      curl().easy_setopt(e.h, CURLOPT_POSTFIELDS, req.body.data());
      curl().easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      // A body alone would turn the request into a POST.
      if (req.method == "GET") curl().easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, "GET");
    }
    Response resp;
    // The sink and resp are locals whose addresses libcurl keeps until perform returns.
    BodySink sink{&resp.body, req.maxBodyBytes};
    curl().easy_setopt(e.h, CURLOPT_WRITEFUNCTION, collectBody);
    curl().easy_setopt(e.h, CURLOPT_WRITEDATA, &sink);
    curl().easy_setopt(e.h, CURLOPT_HEADERFUNCTION, collectHeader);
    curl().easy_setopt(e.h, CURLOPT_HEADERDATA, &resp.headers);
    const CURLcode code = curl().easy_perform(e.h);
    // Checked before the result code, because the refused chunk surfaces from libcurl as a write
    // error.
    if (sink.overflow) {
      return Fail(TooLargeError(req.method, req.url, req.maxBodyBytes));
    }
    if (code != CURLE_OK) return Fail(curlError(code, e.errbuf, req.method, req.url));
    // Any status counts as success here; a 404 is returned as a Response with status 404.
    curl().easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &resp.status);
    char* eff = nullptr;
    curl().easy_getinfo(e.h, CURLINFO_EFFECTIVE_URL, &eff);
    if (eff) resp.effectiveUrl = eff;
    return resp;
  }

  Result<DownloadResult> Download(const DownloadRequest& req) override {
    if (const auto& lib = curl(); !lib.error.empty()) return Fail(lib.error);
    Easy e;
    if (!e.h) return Fail("cannot create an HTTP handle");
    commonOptions(e, "GET", req.url, effective(req.timeout), req.maxRedirects, req.headers, opts_.userAgent);
    // The body is sent compressed only when asked; a download keeps the bytes as served.
    curl().easy_setopt(e.h, CURLOPT_ACCEPT_ENCODING, nullptr);
    if (req.stallTimeout.count() > 0) {
      // The transfer is aborted when it averages under one byte per second for stallTimeout
      // seconds.
      curl().easy_setopt(e.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl().easy_setopt(e.h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.stallTimeout.count()));
    }

    // A missing or empty file means no Range request, so the download starts from byte zero.
    uint64_t existing = 0;
    if (req.resume) {
      if (FILE* f = std::fopen(req.path.c_str(), "rb")) {
        std::fseek(f, 0, SEEK_END);
        existing = static_cast<uint64_t>(std::ftell(f));
        std::fclose(f);
      }
      if (existing > 0) curl().easy_setopt(e.h, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(existing));
    }

    struct Sink {
      const DownloadRequest* req = nullptr;
      CURL* h = nullptr;
      uint64_t existing = 0;
      FILE* file = nullptr;
      bool failed = false;
      bool rejected = false;
      bool resumed = false;
      uint64_t written = 0;
      std::string error;
    } sink;
    sink.req = &req;
    sink.h = e.h;
    sink.existing = existing;

    // The unary plus turns the captureless lambda into a plain function pointer, as the C callback
    // needs. The first chunk decides the file: a non-2xx status refuses the chunk without opening
    // the file, a 206 with existing bytes appends, and anything else (such as a 200 that ignored
    // the range) truncates and rewrites.
    auto write = +[](char* data, size_t size, size_t n, void* user) -> size_t {
      auto* s = static_cast<Sink*>(user);
      const size_t len = size * n;
      if (s->file == nullptr) {
        long status = 0;
        curl().easy_getinfo(s->h, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
          s->rejected = true;
          return 0;
        }
        s->resumed = status == 206 && s->existing > 0;
        s->file = std::fopen(s->req->path.c_str(), s->resumed ? "ab" : "wb");
        if (s->file == nullptr) {
          s->failed = true;
          s->error = fmt::format("open {}: {}", s->req->path, std::strerror(errno));
          return 0;
        }
      }
      if (std::fwrite(data, 1, len, s->file) != len) {
        s->failed = true;
        s->error = fmt::format("write {}: {}", s->req->path, std::strerror(errno));
        return 0;
      }
      s->written += len;
      // onData sees each chunk only after it has been written, so a hash covers exactly the bytes
      // on disk.
      if (s->req->onData) s->req->onData(std::string_view(data, len));
      return len;
    };
    curl().easy_setopt(e.h, CURLOPT_WRITEFUNCTION, write);
    curl().easy_setopt(e.h, CURLOPT_WRITEDATA, &sink);
    std::string contentType;
    Headers headers;
    curl().easy_setopt(e.h, CURLOPT_HEADERFUNCTION, collectHeader);
    curl().easy_setopt(e.h, CURLOPT_HEADERDATA, &headers);

    const CURLcode code = curl().easy_perform(e.h);
    long status = 0;
    curl().easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
    // An empty 2xx body never calls the write callback, so the file is opened here; a 200
    // truncates an existing file to zero.
    if (sink.file == nullptr && code == CURLE_OK && status >= 200 && status <= 299) {
      // An empty body: the file still has to exist.
      sink.resumed = status == 206 && existing > 0;
      sink.file = std::fopen(req.path.c_str(), sink.resumed ? "ab" : "wb");
      if (sink.file == nullptr) return Fail(fmt::format("open {}: {}", req.path, std::strerror(errno)));
    }
    if (sink.file) std::fclose(sink.file);
    // Checks run in order: write failures, refused status, refused range, then other libcurl
    // errors. A refused status also produces a write error from libcurl, so it must be checked
    // before curlError.
    if (sink.failed) return Fail(sink.error);
    if (sink.rejected || (code == CURLE_OK && (status < 200 || status > 299))) {
      return Fail(fmt::format("GET \"{}\": unexpected status {}", req.url, status), Error::Kind::Http,
                  static_cast<int>(status));
    }
    // CURLE_RANGE_ERROR means the server would not start at the requested offset.
    if (code == CURLE_RANGE_ERROR && existing > 0) {
      return Fail(fmt::format("GET \"{}\": server refused to resume", req.url), Error::Kind::Http,
                  static_cast<int>(status));
    }
    if (code != CURLE_OK) return Fail(curlError(code, e.errbuf, "GET", req.url));

    DownloadResult r;
    r.status = status;
    r.bytesWritten = sink.written;
    r.resumed = sink.resumed;
    // Resuming 1000 bytes with 500 more gives 1500; a 200 answer of 1500 bytes over the same file
    // also gives 1500, because the file was rewritten.
    r.fileSize = (sink.resumed ? existing : 0) + sink.written;
    curl_off_t cl = -1;
    // libcurl leaves -1 when no length was announced; after a resume it is the length of the
    // remaining part only.
    curl().easy_getinfo(e.h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
    r.contentLength = cl;
    for (const auto& [k, v] : headers) {
      // No break, so the last Content-Type header wins, while Response::Header returns the first.
      if (iequals(k, "Content-Type")) r.contentType = v;
    }
    return r;
  }

 private:
  // A request's own positive timeout wins; otherwise the client default applies, and a zero
  // default means no limit.
  std::chrono::milliseconds effective(std::chrono::milliseconds t) const {
    return t.count() > 0 ? t : opts_.defaultTimeout;
  }

  ClientOptions opts_;
};

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Names are compared without regard to case; a missing header and an empty value both give "".
    if (iequals(k, name)) return v;
  }
  return "";
}

Error TimeoutError(const std::string& method, const std::string& url) {
  // The wording is fixed so that every client reports time-outs the same way, with kind Timeout.
  return Error(fmt::format("{} \"{}\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                           method, url),
               Error::Kind::Timeout);
}

Error TooLargeError(const std::string& method, const std::string& url, uint64_t limit) {
  return Error(fmt::format("{} \"{}\": answer larger than {} bytes", method, url, limit), Error::Kind::Invalid);
}

// Creating a client does not load libcurl; that happens on its first Do or Download.
std::shared_ptr<Client> NewClient(ClientOptions options) { return std::make_shared<CurlClient>(std::move(options)); }

}  // namespace orvane::http
