#pragma once

// The HTTP server core of both programs: Boost.Beast on a small pool of Asio
// I/O threads. Handlers run on threads apart from the I/O threads, and a
// request never waits for another's handler, so a handler that blocks (a
// download, a long poll) never holds up the sockets or the other requests.

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace orvane::api {

using Fields = boost::beast::http::fields;
using RawRequest = boost::beast::http::request<boost::beast::http::string_body>;

// One request as handlers see it.
struct Request {
  RawRequest raw;
  std::string method;      // "GET", "POST", ...
  std::string target;      // exactly as received: path and query
  std::string path;        // percent-decoded path
  std::string rawQuery;    // without the "?"
  std::string remoteAddr;  // "ip:port" of the client
  // Path variables of the matched route ({name} or {name:pattern}).
  std::map<std::string, std::string> vars;

  // First value of a header ("" when absent); names are case-insensitive.
  std::string Header(std::string_view name) const;
  const std::string& Body() const { return raw.body(); }
  std::string Var(const std::string& name) const;
  // First value of a query parameter, decoded; nullopt when absent.
  std::optional<std::string> Query(std::string_view name) const;
  // Every query parameter in order, decoded.
  std::vector<std::pair<std::string, std::string>> QueryParams() const;
};

// Collects the answer of one handler; the server sends it once the handler
// returns. The body is either text written with Write or a file streamed
// from disk in chunks (never read whole into memory).
class ResponseWriter {
 public:
  Fields& Header() { return header_; }
  const Fields& Header() const { return header_; }

  // The first call wins, as later calls could not change a sent status line.
  void WriteHeader(int status);
  // Appends to the body; sets status 200 when none was set yet.
  void Write(std::string_view data);

  // Streams length bytes of the file from offset as the body (status 200
  // unless another was set). Fails when the file cannot be opened or is
  // shorter than offset + length; nothing is changed then.
  Status WriteFile(const std::string& path, uint64_t offset, uint64_t length);
  // The whole file.
  Status WriteFile(const std::string& path);

  // The status that will be sent (200 when the handler set none).
  int StatusCode() const { return status_ == 0 ? 200 : status_; }
  bool HeaderWritten() const { return status_ != 0; }
  const std::string& BodyText() const { return body_; }

  struct FilePart {
    std::string path;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  const std::optional<FilePart>& File() const { return file_; }

 private:
  Fields header_;
  int status_ = 0;
  std::string body_;
  std::optional<FilePart> file_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
// Wraps a handler in another (logging, statistics, CORS ...).
using Middleware = std::function<Handler(Handler)>;

// The plain-text error reply: the status, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", and the message followed by a line feed.
void WriteError(ResponseWriter& w, std::string_view message, int status);

struct ServerOptions {
  // "host:port"; "localhost" binds the IPv4 loopback, port 0 an ephemeral port.
  std::string address;
  int ioThreads = 2;
  // Bounds on what a client may send.
  uint32_t headerLimit = 64 * 1024;
  uint64_t bodyLimit = 16ull * 1024 * 1024;
  // A request (headers and body) must arrive within this time once it began.
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(30);
  // A kept-alive connection with no new request is closed after this.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(120);
  // Each chunk of an answer must be taken by the client within this time;
  // a large file can take as long as it needs while the client keeps reading.
  std::chrono::nanoseconds writeChunkTimeout = std::chrono::seconds(60);
  // Connections beyond this are closed at once.
  size_t maxConnections = 1024;
  // Handler threads kept waiting for the next request; threads beyond these
  // (made while more handlers ran at once) end after lingering this long idle.
  size_t idleHandlerThreads = 4;
  std::chrono::nanoseconds handlerThreadLinger = std::chrono::seconds(30);
};

class Server {
 public:
  virtual ~Server() = default;
  // Binds the address. Fails when it cannot be resolved or is taken.
  virtual Status Listen() = 0;
  // The bound port (after Listen).
  virtual uint16_t Port() const = 0;
  // Serves until Shutdown; Listens first when that was not done. Returns the
  // error that ended serving, or success after Shutdown.
  virtual Status Serve() = 0;
  // Stops accepting, closes connections, waits for running handlers.
  virtual void Shutdown() = 0;
};

std::shared_ptr<Server> NewServer(ServerOptions options, Handler handler);

// Listens on the address and serves until serving fails.
Status ListenAndServe(const std::string& address, Handler handler);

}  // namespace orvane::api
