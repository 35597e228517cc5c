// Runs a publisher over the store in argv[1] whose server never answers, and
// writes "sending <n>" to standard output as soon as a batch of n events is on
// its way; the test then kills this process in the middle of the send.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "agent/event/publisher.h"

namespace {

class SilentServer final : public orvane::orvanenet::Caller {
 public:
  orvane::orvanenet::CallReply Call(const std::string&, std::string body) override {
    auto parsed = orvane::json::Parse(body);
    const size_t n = parsed ? parsed->at("customEvents").size() : 0;
    std::printf("sending %zu\n", n);
    std::fflush(stdout);
    return std::make_shared<orvane::Channel<orvane::Result<std::string>>>(1);  // never answered
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto store = orvane::db::New(argv[1], "events.db");
  if (!store) return 3;
  orvane::event::PublisherOptions o;
  o.interval = std::chrono::milliseconds(10);
  auto publisher = orvane::event::NewPublisher(*store, o);
  publisher->Start(std::make_shared<SilentServer>());
  for (;;) pause();
}
