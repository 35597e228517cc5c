/*
 * Sends JSON requests over HTTP, stores the ones worth retrying, and resends them on each tick.
 * Enqueue makes the request at once. When the outcome asks for a retry, it stores method, url and
 * data; if that store fails, it clears the retry flag and rewrites the error text. Start blocks
 * its caller and runs cycle on each tick until Stop. MakeHttpRequest sorts outcomes: requests that
 * cannot be built, Invalid client errors and 4xx answers are final; other client errors and 5xx
 * answers are retried.
 */
#include "agent/httpqueue/http_queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>

#include "common/concurrency.h"
#include "common/logger.h"

namespace orvane::httpqueue {
namespace {

constexpr std::string_view kTag = "HttpQueue";
constexpr std::string_view kCycleFailed = "HttpQueue cycle failed: unable to make requests.";
constexpr std::string_view kDropped = "Failed to complete http request and it will not be retried.";
constexpr std::string_view kStoreFailed = "Failed to store the http request for a retry";

// The HTTP token characters, the only ones a method may contain.
bool tokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The checks that make a request impossible to build, whatever the network.
Status buildable(const std::string& method, const std::string& url) {
  // "GET" passes, while "" and "GE T" are refused.
  if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) { return tokenChar(static_cast<unsigned char>(c)); })) {
    return Fail(fmt::format("net/http: invalid method \"{}\"", method), Error::Kind::Invalid);
  }
  // Only absolute URLs pass; "/path" fails here.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return Fail(fmt::format("parse \"{}\": {}", url, parsed.error().message()), Error::Kind::Invalid);
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return Fail(fmt::format("{} \"{}\": unsupported protocol scheme \"{}\"", method, url, parsed->scheme()),
                Error::Kind::Invalid);
  }
  if (parsed->host().empty()) return Fail(fmt::format("{} \"{}\": http: no Host in request URL", method, url),
                                          Error::Kind::Invalid);
  return {};
}

db::RecordType requestType() {
  return [](const json::Json& value) -> Status {
    auto r = Request::FromJson(value);
    if (!r) return Fail(r.error());
    return {};
  };
}

// The logged response is null when no answer came, otherwise its status and effectiveUrl.
json::Json responseField(const std::optional<http::Response>& r) {
  if (!r) return nullptr;
  return json::Json{{"status", r->status}, {"url", r->effectiveUrl}};
}

class httpQueue final : public HttpQueue {
 public:
  httpQueue(std::shared_ptr<db::Database> db, std::shared_ptr<http::Client> client, QueueOptions options)
      : db_(std::move(db)), httpClient_(std::move(client)), options_(options), ticker_(options.interval) {}

  Outcome Enqueue(const std::string& method, const std::string& url,
                  const std::optional<json::OrderedJson>& data) override {
    // Without data the body is the text "null". A Marshal failure is final, and nothing is sent.
    auto body = data ? json::Marshal(*data) : Result<std::string>("null");
    if (!body) return Outcome{std::nullopt, false, body.error()};
    Outcome out = MakeHttpRequest(*httpClient_, options_, method, url, *body);
    if (out.retry) {
      // Absent data is stored as null, so the cycle's Marshal of request_data gives the same
      // "null" body.
      Request stored{data ? json::Json(*data) : json::Json(nullptr), method, url};
      if (auto r = db_->Insert({json::Json(stored.ToJson())}); !r) {
        logger::Warningf(kTag, kStoreFailed, {{"error", r.error().message}, {"url", url}});
        out.retry = false;
        // Both retry outcomes of MakeHttpRequest carry an error, so out.error holds a value here.
        std::string& text = out.error->message;
        // Both retry messages contain kRetryLater. For example, "Server responded 503: " followed
        // by kRetryLater becomes the same prefix followed by kNotStored and the store error.
        if (const size_t at = text.find(kRetryLater); at != std::string::npos) {
          text.replace(at, kRetryLater.size(), fmt::format("{}: {}", kNotStored, r.error().message));
        }
      }
    }
    return out;
  }

  void Start() override {
    // The first cycle runs one interval after Start, on the calling thread.
    ticker_.Reset(options_.interval);
    while (ticker_.Wait()) {
      if (auto s = cycle(); !s) logger::Warningf(kTag, kCycleFailed, {{"error", s.error().message}});
    }
  }

  // Called from another thread, Stop ends Start's loop.
  void Stop() override { ticker_.Stop(); }

 private:
  // Each stored request leaves the store once its outcome is final; those to
  // be tried again are stored anew (before the old copy goes) so that the
  // next cycle's batch is drawn afresh from all that wait.
  Status cycle() {
    auto read = db_->Some(requestType(), options_.batchSize);
    if (!read.ok()) return Fail(read.status.error());
    std::vector<json::Json> again;
    std::vector<std::string> againIds;
    for (const auto& rec : read.records) {
      auto req = Request::FromJson(rec.Document);
      // A record that does not decode ends the cycle. Records already deleted stay deleted, and
      // those marked for retry stay stored under their old ids.
      if (!req) return Fail(req.error());
      auto body = json::Marshal(req->request_data);
      Outcome out = body ? MakeHttpRequest(*httpClient_, options_, req->method, req->url, *body)
                         : Outcome{std::nullopt, false, body.error()};
      if (out.retry) {
        // The document is kept exactly as it was read, not encoded again.
        again.push_back(rec.Document);
        againIds.push_back(rec.Id);
        continue;
      }
      if (out.error) {
        logger::Warningf(kTag, kDropped, {{"error", out.error->message}, {"response", responseField(out.response)}});
      }
      // Finished records are deleted one by one. A failed delete ends the cycle, and the rest of
      // the batch waits for the next tick.
      if (auto s = db_->Delete({rec.Id}); !s) return s;
    }
    if (again.empty()) return {};
    // Insert comes before delete. If the insert fails, the old copies remain; if the delete then
    // fails, the retried requests are stored twice.
    if (auto r = db_->Insert(again); !r) return Fail(r.error());
    return db_->Delete(againIds);
  }

  const std::shared_ptr<db::Database> db_;
  const std::shared_ptr<http::Client> httpClient_;
  const QueueOptions options_;
  Ticker ticker_;  // drives Start; one cycle at a time
};

}  // namespace

json::OrderedJson Request::ToJson() const {
  return json::OrderedJson{{"request_data", request_data}, {"method", method}, {"url", url}};
}

// Missing request_data keeps the default. A missing or null method or url stays empty, which
// buildable later refuses.
Result<Request> Request::FromJson(const json::Json& value) {
  if (!value.is_object()) return Fail("request: not a JSON object", Error::Kind::Invalid);
  Request r;
  if (auto it = value.find("request_data"); it != value.end()) r.request_data = *it;
  for (auto [key, field] : {std::pair{"method", &r.method}, std::pair{"url", &r.url}}) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(std::string("request: \"") + key + "\" is not a text", Error::Kind::Invalid);
    *field = it->get<std::string>();
  }
  return r;
}

Outcome MakeHttpRequest(http::Client& client, const QueueOptions& options, const std::string& method,
                        const std::string& url, const std::string& body) {
  // A request that cannot be built is final and is never stored.
  if (auto s = buildable(method, url); !s) return Outcome{std::nullopt, false, s.error()};
  http::Request req;
  req.method = method;
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  req.timeout = options.timeout;
  req.maxRedirects = options.maxRedirects;
  req.maxBodyBytes = options.maxBodyBytes;
  auto resp = client.Do(req);
  if (!resp) {
    // A request the client refuses to build or an answer too large to hold
    // will not get better by trying again.
    if (resp.error().kind == Error::Kind::Invalid) return Outcome{std::nullopt, false, resp.error()};
    // Every other client error is retried, and its message carries kRetryLater.
    return Outcome{std::nullopt, true,
                   Error(fmt::format("Connection error: {}: {}", kRetryLater, resp.error().message),
                         Error::Kind::Network)};
  }
  const long status = resp->status;
  // Any status below 400 counts as success, a 3xx answer included.
  if (status < 400) return Outcome{std::move(*resp), false, std::nullopt};
  // 503 is retried, while 404 and every other 400–499 status are final.
  if (status >= 500) {
    return Outcome{std::move(*resp), true,
                   Error(fmt::format("Server responded {}: {}", status, kRetryLater), Error::Kind::Http,
                         static_cast<int>(status))};
  }
  return Outcome{std::move(*resp), false,
                 Error(fmt::format("Server responded {}: {}", status, kNoRetry), Error::Kind::Http,
                       static_cast<int>(status))};
}

std::shared_ptr<HttpQueue> NewHttpQueue(std::shared_ptr<db::Database> db, std::shared_ptr<http::Client> client,
                                        QueueOptions options) {
  return std::make_shared<httpQueue>(std::move(db), std::move(client), options);
}

}  // namespace orvane::httpqueue
