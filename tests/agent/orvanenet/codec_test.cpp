#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "agent/orvanenet/packet/codec.h"

namespace orvane::orvanenet::packet {
namespace {

std::string deflate(const std::string& raw, int level = Z_BEST_COMPRESSION) {
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string out(n, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
                      static_cast<uLong>(raw.size()), level),
            Z_OK);
  out.resize(n);
  return out;
}

std::string inflate(const std::string& z) {
  std::string out(1 << 20, '\0');
  uLongf n = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(z.data()),
                       static_cast<uLong>(z.size())),
            Z_OK);
  out.resize(n);
  return out;
}

TEST(ZlibCodec, EmptyPacketIsAnEmptyLevel9Stream) {
  ZlibCodec codec;
  auto bytes = codec.Encode(Packet{});
  ASSERT_TRUE(bytes);
  // Header 78 DA, an empty final block, Adler-32 of nothing.
  EXPECT_EQ(*bytes, std::string("\x78\xda\x03\x00\x00\x00\x00\x01", 8));
}

TEST(ZlibCodec, WireBytesFollowProto3Rules) {
  ZlibCodec codec;
  Packet p;
  p.set_session("s1");
  p.set_route("/status");
  auto ok = codec.Encode(p);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->substr(0, 2), "\x78\xda");
  EXPECT_EQ(inflate(*ok), std::string("\x0a\x02s1\x12\x07/status", 13));  // no status field for OK

  p.set_body("boom");
  p.set_status(ERROR);
  auto err = codec.Encode(p);
  ASSERT_TRUE(err);
  EXPECT_EQ(inflate(*err), std::string("\x0a\x02s1\x12\x07/status\x1a\x04") + "boom" + std::string("\x20\x03", 2));

  Packet back;
  ASSERT_TRUE(codec.Decode(*err, back));
  EXPECT_EQ(back.session(), "s1");
  EXPECT_EQ(back.route(), "/status");
  EXPECT_EQ(back.body(), "boom");
  EXPECT_EQ(back.status(), ERROR);
}

// Streams are reused between calls and shared between threads: every result
// must still be exactly what a fresh compress2 at level 9 writes.
TEST(ZlibCodec, ReusedStreamsWriteWhatCompress2Writes) {
  ZlibCodec codec;
  auto packetOf = [](size_t n, char seed) {
    Packet p;
    p.set_session(std::string(1, seed));
    std::string body(n, '\0');
    for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>(i % 3 ? seed + i % 7 : (i * 2654435761u) >> 13);
    p.set_body(body);
    return p;
  };
  for (size_t n : {0, 100, 10'000, 300'000, 100, 0}) {
    const Packet p = packetOf(n, 'a');
    auto bytes = codec.Encode(p);
    ASSERT_TRUE(bytes) << n;
    EXPECT_EQ(*bytes, deflate(p.SerializeAsString())) << n;
  }

  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (char seed : {'a', 'k', 'u', 'z'}) {
    threads.emplace_back([&, seed] {
      for (size_t n = 0; n < 40'000; n += 997) {
        const Packet p = packetOf(n, seed);
        auto bytes = codec.Encode(p);
        Packet back;
        if (!bytes || *bytes != deflate(p.SerializeAsString()) || !codec.Decode(*bytes, back) ||
            back.body() != p.body()) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ZlibCodec, UnknownFieldsAndOrder) {
  ZlibCodec codec;
  // Fields out of order, the route twice (last wins) and field 9, unknown.
  std::string raw = std::string("\x20\x04", 2) + "\x12\x02/a" + "\x4a\x03xyz" + "\x12\x02/b" + "\x0a\x01s";
  Packet p;
  ASSERT_TRUE(codec.Decode(deflate(raw, 6), p));
  EXPECT_EQ(p.route(), "/b");
  EXPECT_EQ(p.session(), "s");
  EXPECT_EQ(p.status(), INTERNAL_ERROR);
  auto again = codec.Encode(p);
  ASSERT_TRUE(again);
  EXPECT_EQ(inflate(*again), std::string("\x0a\x01s\x12\x02/b\x20\x04\x4a\x03xyz", 14));
}

TEST(ZlibCodec, RefusesBadPayloads) {
  Packet ok;
  ok.set_session("s");
  ok.set_body(std::string(4096, 'a'));
  std::string raw = ok.SerializeAsString();
  std::string good = deflate(raw);
  std::string badChecksum = good;
  badChecksum.back() = static_cast<char>(badChecksum.back() ^ 1);
  std::string bomb = deflate(std::string(2 * 1024 * 1024, '\0'));  // inflates past the small bound below

  struct Case {
    const char* name;
    std::string payload;
  } cases[] = {
      {"plain serialised packet", raw},
      {"empty payload", ""},
      {"header only", "\x78\xda"},
      {"cut stream", good.substr(0, good.size() / 2)},
      {"wrong checksum", badChecksum},
      {"zlib of garbage", deflate("\xff\xff\xff\xff garbage")},
      {"larger than the bound", bomb},
  };
  ZlibCodec codec(1024 * 1024);
  for (const auto& c : cases) {
    Packet p;
    EXPECT_FALSE(codec.Decode(c.payload, p)) << c.name;
  }
  Packet p;
  EXPECT_TRUE(codec.Decode(good, p));
  EXPECT_EQ(p.body().size(), 4096u);
}

}  // namespace
}  // namespace orvane::orvanenet::packet
