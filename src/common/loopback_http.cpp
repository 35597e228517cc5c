/*
 * Performs one blocking HTTP/1.1 GET to a loopback address with Boost.Beast on a private
 * io_context. The URL is parsed and checked, and the host is resolved. Connect, write and read are
 * then chained as nested callbacks that store their error in the shared ec. ioc.run returns once
 * the chain ends, and ec is mapped to a timeout, too-large or network failure.
 */
#include "common/loopback_http.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

namespace orvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

Result<Response> GetLoopback(const std::string& url, std::chrono::milliseconds timeout, uint64_t maxBodyBytes) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  const std::string host = parsed ? std::string(parsed->host_address()) : "";
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::http ||
      (host != "localhost" && host != "127.0.0.1" && host != "::1") || parsed->has_userinfo()) {
    return Fail(fmt::format("GET \"{}\": not a plain-HTTP address on this machine", url), Error::Kind::Invalid);
  }
  const std::string port = parsed->has_port() ? std::string(parsed->port()) : "80";
  // An empty path becomes "/"; path and query keep their encoded form.
  std::string target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());

  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;
  // Names of this machine come from the hosts file: no lookup that could hang.
  const auto endpoints = tcp::resolver(ioc).resolve(host, port, ec);
  if (ec) return Fail(fmt::format("GET \"{}\": {}", url, ec.message()), Error::Kind::Network);

  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
  req.set(bhttp::field::host, std::string(parsed->encoded_host_and_port()));
  req.set(bhttp::field::user_agent, ClientOptions{}.userAgent);
  req.set(bhttp::field::connection, "close");
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(maxBodyBytes);

  // A zero or negative timeout sets no expiry at all.
  if (timeout.count() > 0) stream.expires_after(timeout);  // one limit for the whole exchange
  stream.async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) {
    // Each step records its error and stops the chain on failure, so ec holds the first failure
    // or, if all succeed, the read's result.
    if ((ec = e)) return;
    bhttp::async_write(stream, req, [&](beast::error_code e2, size_t) {
      if ((ec = e2)) return;
      bhttp::async_read(stream, buffer, parser, [&](beast::error_code e3, size_t) { ec = e3; });
    });
  });
  ioc.run();

  if (ec == beast::error::timeout) return Fail(TimeoutError("GET", url));
  if (ec == bhttp::error::body_limit) return Fail(TooLargeError("GET", url, maxBodyBytes));
  if (ec) return Fail(fmt::format("GET \"{}\": {}", url, ec.message()), Error::Kind::Network);

  auto& answer = parser.get();
  Response res;
  // Any status counts as success; headers are copied in the order received, and effectiveUrl is
  // the request URL since no redirect is followed.
  res.status = static_cast<long>(answer.result_int());
  for (const auto& field : answer) res.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  res.body = std::move(answer.body());
  res.effectiveUrl = url;
  return res;
}

}  // namespace orvane::http
