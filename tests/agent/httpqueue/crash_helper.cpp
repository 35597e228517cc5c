// Runs the retry cycle over the store in argv[1] every 10 ms; the test kills
// this process while a stored request is being sent.
#include "agent/httpqueue/http_queue.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto store = orvane::db::New(argv[1], "http.db");
  if (!store) return 3;
  orvane::httpqueue::QueueOptions o;
  o.interval = std::chrono::milliseconds(10);
  auto queue = orvane::httpqueue::NewHttpQueue(*store, orvane::http::NewClient(), o);
  queue->Start();
}
