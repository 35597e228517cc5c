/*
 * Keeps a connection to the management server alive. Start loops: it spawns one connection thread
 * per attempt, waits for that thread to report how it ended, then pauses and dials again until
 * Stop. The connection thread dials, stacks a transport, a zlib framer and a message processor,
 * and publishes the processor and transport under lock_ for Call and Stop. It then feeds each
 * received packet to the processor until receiving fails. Stop cancels stop_, wakes Start by
 * closing the channel it waits on, and closes the live transport so the reader fails. NewClient
 * builds the router from the configured modules and registers the handlers on it.
 */
#include "agent/orvanenet/net/client.h"

#include <pthread.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/logger.h"

namespace orvane::orvanenet::net {

namespace {

constexpr std::string_view kTag = "OrvaneNetClient";

class orvaneNetClient final : public Client, public std::enable_shared_from_this<orvaneNetClient> {
 public:
  orvaneNetClient(std::string addr, std::shared_ptr<Router> router, ClientOptions options)
      : addr_(std::move(addr)),
        stop_(Context::Background()->WithCancel()),
        router_(std::move(router)),
        options_(std::move(options)),
        io_(NewIoRunner()) {}

  void Start() override {
    for (;;) {
      // A fresh one-slot channel per attempt keeps an older cycle's report from reaching a later
      // wait.
      auto errs = std::make_shared<Channel<Error>>(1);
      // The thread holds a shared_ptr, so the client outlives it. This requires shared ownership,
      // which NewClient provides.
      auto self = shared_from_this();
      std::thread cycle;
      try {
        cycle = std::thread([self, errs] {
          pthread_setname_np(pthread_self(), "orvanenet-conn");
          self->connectionCycle(errs);
        });
      } catch (const std::system_error& e) {
        // A failure to start the thread is reported like a failed cycle, so the loop pauses and
        // retries.
        errs->TrySend(Error(e.what()));
      }

      // Sleeps until the cycle ends or Stop closes the channel: no polling at rest.
      {
        std::lock_guard l(errsMu_);
        // Published so Stop can close it. A Stop that ran before this line is caught by the Done
        // check below instead.
        errs_ = errs;
      }
      std::optional<Error> err;
      // Receive yields nothing when Stop closes the channel.
      if (!stop_->Done()) err = errs->Receive();
      {
        std::lock_guard l(errsMu_);
        errs_.reset();
      }
      if (!err || stop_->Done()) {
        logger::Info(kTag, "Orvane client stopped, exiting.");
        // Stop closed the connection or cancels the dial, so the cycle ends
        // promptly; it must not outlive the client (nor run on at exit).
        if (cycle.joinable()) cycle.join();
        return;
      }
      if (cycle.joinable()) cycle.join();
      logger::Warningf(kTag, "Server connection interrupted, will retry soon", {{"error", err->message}});
      // WaitFor returns true when Stop cancels during the pause.
      if (stop_->WaitFor(options_.reconnectPause)) {
        logger::Info(kTag, "Orvane client stopped, exiting.");
        return;
      }
    }
  }

  void Stop() override {
    stop_->Cancel();
    {
      std::lock_guard l(errsMu_);
      if (errs_) errs_->Close();
    }
    std::shared_ptr<Transport> live;
    {
      std::shared_lock l(lock_);
      live = transport_;
    }
    if (live) live->Close();
  }

  CallReply Call(const std::string& route, std::string body) override {
    std::shared_lock l(lock_);
    // Before the first connection there is no processor. The caller gets an already-filled, closed
    // channel carrying kNotReady.
    if (!processor_) {
      auto reply = std::make_shared<Channel<Result<std::string>>>(1);
      reply->TrySend(Fail(std::string(kNotReady), Error::Kind::Closed));
      reply->Close();
      return reply;
    }
    return processor_->Call(route, std::move(body));
  }

 private:
  void connectionCycle(const std::shared_ptr<Channel<Error>>& errs) {
    logger::Infof(kTag, "Connecting to Pivra server", {{"addr", addr_}});
    auto dial = options_.dial;
    // The dial shares stop_, so Stop can abandon a connection still being made.
    dial.cancel = stop_;
    auto conn = Dial(io_, addr_, dial);
    if (!conn) {
      errs->TrySend(conn.error());
      return;
    }
    auto transport = NewTransport(*conn, options_.transport);
    auto framer = NewFramer(packet::NewZlibCodec(), transport);
    auto processor = NewProcessor(framer, router_, NewSessionManager(), options_.processor);
    {
      std::unique_lock l(lock_);
      processor_ = processor;
      transport_ = transport;
    }
    // Stop may have run before transport_ was published and so could not close it. Closing here
    // makes Recv fail at once.
    if (stop_->Done()) transport->Close();

    Error err;
    for (;;) {
      // The loop ends only when receiving fails, and that error is the cycle's report.
      auto pkt = framer->Recv();
      if (!pkt) {
        err = pkt.error();
        break;
      }
      processor->Process(std::move(*pkt));
    }
    // The outcome is reported to Start before the transport is closed.
    errs->TrySend(std::move(err));
    transport->Close();
  }

  const std::string addr_;
  std::shared_ptr<Context> stop_;  // cancelled by Stop
  std::mutex errsMu_;  // guards errs_
  std::shared_ptr<Channel<Error>> errs_;  // the running cycle's outcome, while Start waits for it
  std::shared_ptr<Router> router_;
  const ClientOptions options_;
  std::shared_ptr<IoRunner> io_;
  std::shared_mutex lock_;  // guards processor_ and transport_
  std::shared_ptr<MessageProcessor> processor_;
  std::shared_ptr<Transport> transport_;
};

}  // namespace

std::shared_ptr<Client> NewClient(ClientConfig config, ClientOptions options) {
  // The six modules are stored under the keys the handlers look up in the session context.
  ModuleList modules{
      {std::string(kRegistratorKey), config.Registrator},
      {std::string(kStatusCollectorKey), config.Collector},
      {std::string(kParameterManagerKey), config.ParameterManager},
      {std::string(kStatsMonitorKey), config.Monitor},
      {std::string(kUpdaterKey), config.Updater},
      {std::string(kFlagsKey), config.Flags},
  };
  auto router = NewRouter(std::move(modules));
  // The routes are registered before the client exists, so every handler is in place before the
  // first connection.
  handler::RegisterAll(*router, options.handlers);
  return std::make_shared<orvaneNetClient>(config.Address, std::move(router), std::move(options));
}

}  // namespace orvane::orvanenet::net
