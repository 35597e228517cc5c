/*
 * Runs an HTTP/1.1 server on Boost.Asio and Beast. The acceptor creates a Session on its own
 * strand for each connection; the Session reads a request, hands it to the HandlerPool so the user
 * handler runs off the I/O threads, then posts the filled ResponseWriter back to its strand to be
 * serialized, with files streamed through FileRangeBody. State holds what the server and its
 * sessions share: the options, the handler, counters, the session list and the io_context.
 * Shutdown stops accepting, closes the sessions, waits until no handler runs, then stops the pool
 * and the io_context, which lets Serve return.
 */
#include "api/server.h"

#include <pthread.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/url_view.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <variant>

#include "api/file_range_body.h"
#include "common/logger.h"

namespace orvane::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// ---- Request ---------------------------------------------------------------

std::string Request::Header(std::string_view name) const {
  // Beast looks up fields without regard to case. A missing header and an empty one both give "".
  auto it = raw.find(beast::string_view(name.data(), name.size()));
  return it == raw.end() ? std::string() : std::string(it->value());
}

std::string Request::Var(const std::string& name) const {
  auto it = vars.find(name);
  // An unknown variable gives "", the same as an empty capture.
  return it == vars.end() ? std::string() : it->second;
}

// Returns every pair in query order, with duplicates kept and both sides decoded. A key without
// "=" gets an empty value, and a query that does not parse gives an empty list.
std::vector<std::pair<std::string, std::string>> Request::QueryParams() const {
  std::vector<std::pair<std::string, std::string>> out;
  auto parsed = boost::urls::parse_query(rawQuery);
  if (!parsed) return out;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;  // form encoding, as browsers send it
  for (auto p : *parsed) {
    out.emplace_back(p.key.decode(opts), p.has_value ? p.value.decode(opts) : std::string());
  }
  return out;
}

std::optional<std::string> Request::Query(std::string_view name) const {
  // The query is parsed again on each call, and the first pair with the name wins; "?a" gives ""
  // for a, while a missing name gives nullopt.
  for (auto& [k, v] : QueryParams()) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// ---- ResponseWriter --------------------------------------------------------

void ResponseWriter::WriteHeader(int status) {
  // The first status set stays, so Write after WriteHeader(404) still answers 404.
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
  WriteHeader(200);
  body_.append(data);
}

// The file is opened here only to check that the range fits; send opens it again to stream it.
// Writing the test as length > size - offset avoids overflowing offset + length: with size 100,
// offset 90 and length 20, 20 > 10 fails. Any body text written earlier is dropped, because the
// file part replaces it.
Status ResponseWriter::WriteFile(const std::string& path, uint64_t offset, uint64_t length) {
  beast::error_code ec;
  beast::file f;
  f.open(path.c_str(), beast::file_mode::scan, ec);
  if (ec) return Fail(ec.message(), Error::Kind::NotFound);
  const uint64_t size = f.size(ec);
  if (ec) return Fail(ec.message());
  if (offset > size || length > size - offset) return Fail("range outside the file", Error::Kind::Invalid);
  WriteHeader(200);
  body_.clear();
  file_ = FilePart{path, offset, length};
  return {};
}

// The whole file, from offset 0 to its current size.
Status ResponseWriter::WriteFile(const std::string& path) {
  beast::error_code ec;
  beast::file f;
  f.open(path.c_str(), beast::file_mode::scan, ec);
  if (ec) return Fail(ec.message(), Error::Kind::NotFound);
  const uint64_t size = f.size(ec);
  if (ec) return Fail(ec.message());
  return WriteFile(path, 0, size);
}

void WriteError(ResponseWriter& w, std::string_view message, int status) {
  w.Header().set(bhttp::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  // If the writer already had a status, that one stays and the status given here is ignored.
  w.WriteHeader(status);
  w.Write(message);
  // The message always ends with a line feed.
  w.Write("\n");
}

// ---- Server ----------------------------------------------------------------

namespace {

class Session;

// The threads that run handlers. A request takes an idle thread or, when none
// is idle, gets a new one, so a handler that blocks never holds up another
// request; finished threads wait for the next request instead of ending, and
// the ones beyond keepIdle end after lingering idle for a while. Workers hold
// the pool, so it outlives the server that made it.
class HandlerPool : public std::enable_shared_from_this<HandlerPool> {
 public:
  HandlerPool(size_t keepIdle, std::chrono::nanoseconds linger) : keepIdle_(keepIdle), linger_(linger) {}

  // The job is queued under the lock. If at least as many threads are idle as jobs are waiting,
  // waking one is enough; otherwise a new thread starts. For example, with one idle thread and a
  // second job queued, a thread is spawned.
  void Run(std::function<void()> job) {
    {
      std::lock_guard l(mu_);
      jobs_.push_back(std::move(job));
      if (idle_ >= jobs_.size()) {
        wake_.notify_one();
        return;
      }
    }
    // Without a new thread the job waits for the next one to finish.
    try {
      // The detached thread holds a shared_ptr to the pool, so the pool lives as long as any
      // worker does.
      std::thread([self = shared_from_this()] { self->work(); }).detach();
    } catch (const std::system_error& e) {
      logger::Errorf("HttpServer", "Failed to start a handler thread", {{"error", e.what()}});
    }
  }

  // Idle threads end now, busy ones after their job.
  void Stop() {
    // Queued jobs still run, because work takes a job before it looks at stopped_.
    std::lock_guard l(mu_);
    stopped_ = true;
    wake_.notify_all();
  }

 private:
  // Each job runs with the lock released. idle_ counts the thread itself, so with keepIdle_ 2 the
  // third thread to go idle waits only linger_ and may then end, while the first two wait with no
  // time limit.
  void work() {
    pthread_setname_np(pthread_self(), "http-handler");
    std::unique_lock l(mu_);
    for (;;) {
      if (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        l.unlock();
        job();
        job = nullptr;  // what it holds goes before the thread waits again
        l.lock();
        continue;
      }
      if (stopped_) return;
      // A wake-up whose job another thread took is no reason to end: only a
      // whole linger period without work is.
      bool lingered = false;
      if (++idle_ > keepIdle_) {
        lingered = wake_.wait_for(l, linger_) == std::cv_status::timeout;
      } else {
        wake_.wait(l);
      }
      --idle_;
      // A timeout that coincides with a new job still takes the job, because the loop checks the
      // queue again.
      if (lingered && jobs_.empty()) return;
    }
  }

  const size_t keepIdle_;
  const std::chrono::nanoseconds linger_;
  std::mutex mu_;  // guards jobs_, idle_ and stopped_
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;  // threads waiting for a job
  bool stopped_ = false;
};

// What the sessions share with the server. Declared so that the counters
// outlive the io_context, whose destruction may destroy pending sessions.
struct State {
  ServerOptions options;
  Handler handler;

  std::atomic<size_t> connections{0};

  std::mutex handlersMu;  // guards runningHandlers
  std::condition_variable handlersIdle;
  size_t runningHandlers = 0;

  std::mutex sessionsMu;  // guards sessions and stopping
  std::list<std::weak_ptr<Session>> sessions;
  bool stopping = false;

  std::shared_ptr<HandlerPool> handlerThreads;

  asio::io_context ioc;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // If the peer's endpoint cannot be read, remoteAddr_ stays empty.
  Session(State& state, tcp::socket socket) : state_(state), stream_(std::move(socket)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remoteAddr_ = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  // Pairs with the fetch_add done in accept just before the session is built, so connections
  // counts live Session objects.
  ~Session() { state_.connections.fetch_sub(1); }

  // The socket's executor is the strand made in accept, so every step of this session runs on that
  // strand, one at a time.
  void Start() { asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->waitRequest(); }); }

  void Close() {
    // Posted to the strand so that closing cannot overlap an operation in progress; pending
    // operations then finish with errors and release their references to the session.
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.close();
    });
  }

 private:
  // Waits for the first byte of the next request under the idle limit, so
  // that a kept-alive connection may rest longer than a request may take.
  void waitRequest() {
    // Bytes of a pipelined request already sit in the buffer, so the idle wait is skipped.
    if (buffer_.size() > 0) return readHeader();
    stream_.expires_after(state_.options.idleTimeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->stream_.close();
      self->buffer_.commit(n);
      self->readHeader();
    });
  }

  void readHeader() {
    // A fresh parser for each request, because a Beast parser reads only one message; the limits
    // must be set before reading starts.
    parser_.emplace();
    parser_->header_limit(state_.options.headerLimit);
    parser_->body_limit(state_.options.bodyLimit);
    // One timer covers the header and the body together, because readBody does not reset it.
    stream_.expires_after(state_.options.readTimeout);
    bhttp::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->readFailed(ec);
      auto& req = self->parser_->get();
      // The interim reply goes out only when a body is still expected. The string is held by a
      // shared_ptr so it stays alive until the write completes.
      if (beast::iequals(req[bhttp::field::expect], "100-continue") && !self->parser_->is_done()) {
        // Clients such as curl wait for this before they send a large body.
        auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
        asio::async_write(self->stream_, asio::buffer(*cont), [self, cont](beast::error_code wec, size_t) {
          if (wec) return self->stream_.close();
          self->readBody();
        });
        return;
      }
      self->readBody();
    });
  }

  void readBody() {
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->readFailed(ec);
      // The stream timer does not limit the time the handler takes.
      self->stream_.expires_never();
      self->dispatchHandler();
    });
  }

  void readFailed(beast::error_code ec) {
    // Over-limit requests get a status; disconnects and timeouts close silently; any other error
    // from Beast's HTTP parser category gets 400; everything else just closes.
    if (ec == bhttp::error::body_limit) return sendPlain(413, "request body too large");
    if (ec == bhttp::error::header_limit) return sendPlain(431, "request header fields too large");
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == asio::error::eof) {
      return stream_.close();
    }
    if (ec.category() == beast::error_code(bhttp::error::bad_target).category()) {
      return sendPlain(400, "bad request");
    }
    stream_.close();
  }

  // A reply for a request that never reached the handler; the connection
  // ends after it since the rest of what the client sent is unknown.
  void sendPlain(int status, std::string_view message) {
    ResponseWriter w;
    WriteError(w, message, status);
    keepAlive_ = false;
    // Fixed at HTTP/1.1, because the request's version may not have been parsed.
    send(std::move(w), 11, false);
  }

  void dispatchHandler() {
    // Moving the message out and dropping the parser leaves readHeader to build a new one for the
    // next request.
    auto raw = parser_->release();
    parser_.reset();
    {
      std::lock_guard l(state_.handlersMu);
      // Counted before the job is queued, so Shutdown's wait also covers jobs that have not
      // started yet.
      ++state_.runningHandlers;
    }
    // Handlers may block on disk, the network or a peer: they run on the
    // pool's threads, never on the I/O threads, and never wait for one another.
    auto job = [self = shared_from_this(), raw = std::make_shared<RawRequest>(std::move(raw))]() mutable {
      self->runHandler(std::move(*raw));
      // This may be the session's last owner, and its destructor touches the
      // state, which the server frees once no handler runs: it goes first.
      State& state = self->state_;
      self.reset();
      std::lock_guard l(state.handlersMu);
      if (--state.runningHandlers == 0) state.handlersIdle.notify_all();
    };
    state_.handlerThreads->Run(std::move(job));
  }

  void runHandler(RawRequest raw) {
    Request req;
    req.method = std::string(raw.method_string());
    req.target = std::string(raw.target());
    req.remoteAddr = remoteAddr_;
    // Read before raw moves into req.
    const unsigned version = raw.version();
    const bool keepAlive = raw.keep_alive();
    const bool head = raw.method() == bhttp::verb::head;
    ResponseWriter w;
    bool ok = false;
    {
      auto parsed = boost::urls::parse_origin_form(req.target);
      if (!parsed) parsed = boost::urls::parse_uri_reference(req.target);
      if (parsed && !parsed->encoded_path().empty()) {
        req.path = parsed->path();
        req.rawQuery = std::string(parsed->encoded_query());
        ok = true;
      }
    }
    req.raw = std::move(raw);
    if (!ok) {
      WriteError(w, "invalid request target", 400);
    } else {
      try {
        state_.handler(w, req);
      } catch (const std::exception& e) {
        logger::Errorf("HttpServer", "Handler failed", {{"error", e.what()}, {"target", req.target}});
        // A fresh writer drops whatever status, headers or body the handler had written before it
        // threw.
        w = ResponseWriter();
        WriteError(w, "internal server error", 500);
      } catch (...) {
        w = ResponseWriter();
        WriteError(w, "internal server error", 500);
      }
    }
    // The response goes back to the session's strand; keepAlive_ is only ever touched there.
    asio::post(stream_.get_executor(), [self = shared_from_this(), w = std::move(w), version, keepAlive, head]() mutable {
      self->keepAlive_ = keepAlive;
      self->send(std::move(w), version, head);
    });
  }

  void send(ResponseWriter w, unsigned version, bool head) {
    const auto status = static_cast<bhttp::status>(w.StatusCode());
    // If the file cannot be opened now, even though WriteFile opened it before, a 500 text answer
    // takes its place with the same version and HEAD setting. The recursion goes only one level,
    // because that writer has no file.
    if (w.File()) {
      auto res = std::make_shared<bhttp::response<FileRangeBody>>(status, version);
      copyHeader(w, *res);
      beast::error_code ec;
      res->body().open(w.File()->path, w.File()->offset, w.File()->length, ec);
      if (ec) {
        ResponseWriter err;
        WriteError(err, "file unavailable", 500);
        return send(std::move(err), version, head);
      }
      // Must run before the serializer is built, which reads the finished header.
      finish(*res, head);
      auto sr = std::make_shared<bhttp::serializer<false, FileRangeBody>>(*res);
      writeSome(res, sr);
    } else {
      auto res = std::make_shared<bhttp::response<bhttp::string_body>>(status, version);
      copyHeader(w, *res);
      res->body() = w.BodyText();
      finish(*res, head);
      auto sr = std::make_shared<bhttp::serializer<false, bhttp::string_body>>(*res);
      writeSome(res, sr);
    }
  }

  template <class Message>
  void copyHeader(const ResponseWriter& w, Message& res) {
    // insert rather than set, so repeated names such as several Set-Cookie headers all go out. A
    // file body leaves BodyText empty, so it gets no default type.
    for (const auto& f : w.Header()) res.insert(f.name_string(), f.value());
    if (res.find(bhttp::field::content_type) == res.end() && !w.BodyText().empty()) {
      // A body without a declared type is text, as clients expect.
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
  }

  template <class Message>
  void finish(Message& res, bool head) {
    res.keep_alive(keepAlive_);
    res.prepare_payload();
    if (head) {
      // Same headers as the GET answer, no body.
      const auto length = res.payload_size();
      res.body() = typename Message::body_type::value_type();
      if (length) res.content_length(*length);
    }
  }

  template <class Body>
  void writeSome(std::shared_ptr<bhttp::response<Body>> res, std::shared_ptr<bhttp::serializer<false, Body>> sr) {
    // The timer restarts for each chunk, so a slow download that keeps moving is not cut off; a
    // file body sends at most 64 KiB per chunk. res and sr are captured to stay alive until the
    // last write ends.
    stream_.expires_after(state_.options.writeChunkTimeout);
    bhttp::async_write_some(stream_, *sr, [self = shared_from_this(), res, sr](beast::error_code ec, size_t) {
      if (ec) return self->stream_.close();
      if (!sr->is_done()) return self->writeSome(res, sr);
      // If the connection is not kept alive or the response needs the end of the stream, the
      // sending side is shut down before the socket closes; otherwise the session waits for the
      // next request.
      if (!self->keepAlive_ || res->need_eof()) {
        beast::error_code sec;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, sec);
        return self->stream_.close();
      }
      self->waitRequest();
    });
  }

  State& state_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string remoteAddr_;
  bool keepAlive_ = true;
};

class ServerImpl : public Server {
 public:
  ServerImpl(ServerOptions options, Handler handler) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
    state_->handler = std::move(handler);
    state_->handlerThreads =
        std::make_shared<HandlerPool>(state_->options.idleHandlerThreads, state_->options.handlerThreadLinger);
  }
  // Does nothing if Shutdown has already run.
  ~ServerImpl() override { Shutdown(); }

  Status Listen() override {
    // Returns at once if the server is already listening, so Serve can call it after an explicit
    // Listen.
    std::lock_guard l(listenMu_);
    if (acceptor_) return {};
    const auto& address = state_->options.address;
    // Splitting at the last colon handles "[::1]:8080": the host is "[::1]", and the brackets are
    // stripped below.
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return Fail("missing port in address " + address, Error::Kind::Invalid);
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    try {
      tcp::endpoint endpoint;
      // An empty host, as in ":8080", binds every IPv4 interface. A port that is not a number
      // makes stoul throw, which becomes a Network error.
      if (host.empty()) {
        endpoint = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(std::stoul(port)));
      } else {
        tcp::resolver resolver(state_->ioc);
        auto results = resolver.resolve(host, port);
        bool found = false;
        // Prefer IPv4, where "localhost" clients look first.
        for (const auto& r : results) {
          if (r.endpoint().address().is_v4()) {
            endpoint = r.endpoint();
            found = true;
            break;
          }
        }
        // Falls back to the first result when no IPv4 address resolves.
        if (!found && !results.empty()) endpoint = results.begin()->endpoint();
        if (!found && results.empty()) return Fail("cannot resolve " + host, Error::Kind::Network);
      }
      auto acceptor = std::make_unique<tcp::acceptor>(state_->ioc);
      acceptor->open(endpoint.protocol());
      acceptor->set_option(asio::socket_base::reuse_address(true));
      acceptor->bind(endpoint);
      acceptor->listen(asio::socket_base::max_listen_connections);
      // Records the port actually bound, so port 0 reports the one the system chose.
      port_ = acceptor->local_endpoint().port();
      acceptor_ = std::move(acceptor);
    } catch (const std::exception& e) {
      return Fail(std::string("listen tcp ") + address + ": " + e.what(), Error::Kind::Network);
    }
    return {};
  }

  uint16_t Port() const override { return port_; }

  Status Serve() override {
    // Returns without serving if Shutdown has already run.
    if (auto st = Listen(); !st) return st;
    {
      std::lock_guard l(state_->sessionsMu);
      if (state_->stopping) return {};
    }
    accept();
    // At least one I/O thread, the caller's own, even for a zero or negative setting.
    const int n = std::max(1, state_->options.ioThreads);
    std::vector<std::thread> threads;
    for (int i = 1; i < n; ++i) {
      threads.emplace_back([this] { runIo(); });
    }
    // Blocks until the io_context stops, which Shutdown brings about.
    runIo();
    for (auto& t : threads) t.join();
    std::lock_guard l(errMu_);
    return serveErr_ ? Status(Fail(*serveErr_)) : Status();
  }

  void Shutdown() override {
    // The sessions are locked into strong pointers under the mutex and closed outside it. Setting
    // stopping first makes accept drop any session it builds from then on.
    std::vector<std::shared_ptr<Session>> open;
    {
      std::lock_guard l(state_->sessionsMu);
      if (state_->stopping) return;
      state_->stopping = true;
      for (auto& w : state_->sessions) {
        if (auto s = w.lock()) open.push_back(std::move(s));
      }
    }
    // The acceptor is closed on an I/O thread; its pending accept then ends with
    // operation_aborted.
    asio::post(state_->ioc, [this] {
      beast::error_code ec;
      if (acceptor_) acceptor_->close(ec);
    });
    for (auto& s : open) s->Close();
    open.clear();
    {
      std::unique_lock l(state_->handlersMu);
      // Waits for every dispatched handler, queued or running, to finish, because each one touches
      // State when it ends. Only after that are the pool and the io_context stopped.
      state_->handlersIdle.wait(l, [&] { return state_->runningHandlers == 0; });
    }
    state_->handlerThreads->Stop();
    state_->ioc.stop();
  }

 private:
  // An exception that escapes from code run by the io_context is logged, and the thread goes back
  // to running; it returns only when run returns normally.
  void runIo() {
    for (;;) {
      try {
        state_->ioc.run();
        return;
      } catch (const std::exception& e) {
        logger::Errorf("HttpServer", "I/O thread failed", {{"error", e.what()}});
      }
    }
  }

  void accept() {
    // Each socket gets its own strand, so the steps of one session never run at the same time.
    acceptor_->async_accept(asio::make_strand(state_->ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Retries after 50 ms when descriptors or buffers run out. Other errors retry at once,
        // unless the acceptor has been closed.
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
          // Out of descriptors: try again shortly instead of spinning.
          auto timer = std::make_shared<asio::steady_timer>(state_->ioc, std::chrono::milliseconds(50));
          timer->async_wait([this, timer](beast::error_code) { accept(); });
          return;
        }
        if (!acceptor_->is_open()) return;
        return accept();
      }
      // Over the limit, the connection is closed with no reply.
      if (state_->connections.load() >= state_->options.maxConnections) {
        beast::error_code cec;
        socket.close(cec);
        return accept();
      }
      state_->connections.fetch_add(1);
      auto session = std::make_shared<Session>(*state_, std::move(socket));
      {
        std::lock_guard l(state_->sessionsMu);
        // Returning here drops the only reference to the session, and its destructor takes back
        // the connection count.
        if (state_->stopping) return;
        // Forget sessions that ended, so the list stays as long as the open ones.
        state_->sessions.remove_if([](const std::weak_ptr<Session>& w) { return w.expired(); });
        state_->sessions.push_back(session);
      }
      session->Start();
      accept();
    });
  }

  std::unique_ptr<State> state_;
  std::mutex listenMu_;  // guards acceptor_ creation
  std::unique_ptr<tcp::acceptor> acceptor_;
  uint16_t port_ = 0;
  std::mutex errMu_;  // guards serveErr_
  std::optional<Error> serveErr_;
};

}  // namespace

std::shared_ptr<Server> NewServer(ServerOptions options, Handler handler) {
  return std::make_shared<ServerImpl>(std::move(options), std::move(handler));
}

// Blocks until the server stops. The server is destroyed on return, and its destructor runs
// Shutdown.
Status ListenAndServe(const std::string& address, Handler handler) {
  ServerOptions options;
  options.address = address;
  auto server = NewServer(std::move(options), std::move(handler));
  return server->Serve();
}

}  // namespace orvane::api
