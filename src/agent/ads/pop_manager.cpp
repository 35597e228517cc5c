/*
 * Sends proofs of play. For a scheduled slot, TrackingUrl rewrites the slot's tracking URL with
 * the display time, and the result goes to the enqueue function as a GET with null data; a
 * response with status 400 or more also raises a warning event. A programmatic confirmation goes
 * to the merrox client that the request context holds under kMerroxClientKey. queryUnescape and
 * queryEscape are the form coding used to rebuild the query.
 */
#include "agent/ads/pop_manager.h"

#include <boost/url.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "agent/ads/ads.h"
#include "agent/ads/loop.h"

namespace orvane::ads {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space; a broken escape leaves the pair out.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // A '%' needs two characters after it: "%4" fails here, while "%41" decodes to 'A'. A
      // failure makes TrackingUrl leave out the whole pair.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Unreserved bytes stay, a space becomes '+', and every other byte becomes an uppercase %XX
    // escape, so "a b&c" is written "a+b%26c".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

class popManager final : public PopManager {
 public:
  popManager(EnqueueFunc q, std::shared_ptr<event::Publisher> p) : httpQueue_(std::move(q)), eventPublisher_(std::move(p)) {}

  Result<std::string> ConfirmProgrammaticSlot(const Context& ctx, const std::string& id,
                                              int64_t displayTime) override {
    const auto* client = ctx.ValueAs<std::shared_ptr<merrox::Client>>(std::string(kMerroxClientKey));
    // A missing entry and an empty pointer both fail with kNoMerroxClient.
    if (client == nullptr || !*client) return Fail(std::string(kNoMerroxClient));
    return (*client)->Confirm(id, displayTime);
  }

  Status ConfirmScheduledSlot(const Slot& slot, int64_t displayTime) override {
    auto url = TrackingUrl(slot.trackingUrl, displayTime);
    if (!url) return Fail(url.error());
    if (!httpQueue_) return Fail("no HTTP request queue");
    // Only out.error makes this call fail. A response with status 400 or more, when no error is
    // set, only raises the event, and only if a publisher exists.
    merrox::PopOutcome out = httpQueue_("GET", *url, nullptr);
    if (out.response && out.response->status >= 400 && eventPublisher_) {
      eventPublisher_->Submit(std::string(event::kAdPopFailed),
                              fmt::format("adId: {}, error: {}", slot.id, out.response->body), "",
                              std::string(event::kWarning));
    }
    if (out.error) return Fail(*out.error);
    return {};
  }

 private:
  EnqueueFunc httpQueue_;
  std::shared_ptr<event::Publisher> eventPublisher_;
};

}  // namespace

// Example: "/t?b=2&display_time=5&a=1" with 100 gives "/t?a=1&b=2&display_time=100". The old
// display_time is dropped, the new one is added, and the keys are sorted. Input that does not
// parse as a URI reference fails as Invalid.
Result<std::string> TrackingUrl(const std::string& trackingUrl, int64_t displayTime) {
  auto parsed = boost::urls::parse_uri_reference(trackingUrl);
  if (!parsed) return Fail(fmt::format("parse \"{}\": {}", trackingUrl, parsed.error().message()), Error::Kind::Invalid);
  boost::urls::url u(*parsed);
  std::vector<std::pair<std::string, std::string>> pairs;
  if (u.has_query()) {
    std::string_view q = u.encoded_query();
    size_t start = 0;
    // Testing start <= size keeps the last piece after the final '&'. Empty pieces, from "&&" or a
    // trailing '&', are skipped.
    while (start <= q.size()) {
      size_t end = q.find('&', start);
      if (end == std::string_view::npos) end = q.size();
      std::string_view part = q.substr(start, end - start);
      start = end + 1;
      if (part.empty()) continue;
      const size_t eq = part.find('=');
      // A key without '=' gets an empty value. Skipping every existing display_time leaves exactly
      // one in the result.
      auto key = queryUnescape(part.substr(0, eq));
      auto value = queryUnescape(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
      if (!key || !value || *key == "display_time") continue;
      pairs.emplace_back(std::move(*key), std::move(*value));
    }
  }
  pairs.emplace_back("display_time", std::to_string(displayTime));
  // A stable sort keeps repeated keys in their original order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [k, v] : pairs) {
    if (!query.empty()) query += '&';
    query += queryEscape(k) + "=" + queryEscape(v);
  }
  // The query is replaced with the escaped text written here; a URL that had no query gains one.
  u.set_encoded_query(query);
  return std::string(u.buffer());
}

std::shared_ptr<PopManager> NewPopManager(EnqueueFunc httpQueue, std::shared_ptr<event::Publisher> publisher) {
  return std::make_shared<popManager>(std::move(httpQueue), std::move(publisher));
}

}  // namespace orvane::ads
