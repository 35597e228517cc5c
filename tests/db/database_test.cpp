/*
 * Tests the SQLite-backed document store. It covers creation of the folder and a private file,
 * random version-4 UUID keys, reads in key order with optional limits, all-or-nothing batch
 * inserts, deletion, walks that stop at a document they cannot decode, open failures with their
 * message prefixes, a file lock held until Close, concurrent producers and a consumer, and the
 * default folder from config. The helpers open a store under "<tmp>/db", build numbered documents,
 * collect their "n" values, and run SQL on the file directly so tests can plant rows the store
 * would not write.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <set>

#include "common/config.h"
#include "common/uuid.h"
#include "db/database.h"
#include "test_support.h"

namespace orvane::db {
namespace {

using orvane::testing::TempDir;

// On failure this records a non-fatal test failure with the message and returns null.
std::shared_ptr<Database> open(const TempDir& dir, const std::string& name = "events.db") {
  auto store = New(dir.path() + "/db", name);
  EXPECT_TRUE(store) << (store ? "" : store.error().message);
  return store ? *store : nullptr;
}

std::vector<json::Json> docs(int n) {
  std::vector<json::Json> out;
  for (int i = 0; i < n; ++i) out.push_back(json::Json{{"n", i}, {"name", "e"}});
  return out;
}

std::set<int> numbers(const std::vector<Record>& records) {
  std::set<int> out;
  for (const auto& r : records) out.insert(r.Document["n"].get<int>());
  return out;
}

// Opens its own connection to the file and runs the SQL outside the store. Here it is only called
// when no store has the file open.
void rawExec(const std::string& file, const std::string& sql) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &conn), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(conn);
}

TEST(Database, CreatesFolderAndPrivateFileAndSurvivesReopen) {
  TempDir dir;
  std::vector<Record> inserted;
  {
    auto store = open(dir);
    auto r = store->Insert(docs(3));
    ASSERT_TRUE(r);
    inserted = *r;
    // The store is closed before the file is inspected and reopened, so the reads below come from
    // disk.
    ASSERT_TRUE(store->Close());
  }
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() + "/db/events.db").c_str(), &st), 0);
  // The mode is masked with 0777, so only permission bits are compared: 0600 for the file and 0755
  // for the folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto store = open(dir);
  auto all = store->All(AnyDocument());
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all.records.size(), 3u);
  std::set<std::string> ids;
  for (const auto& r : inserted) {
    EXPECT_TRUE(uuid::IsCanonical(r.Id));
    // In the canonical 8-4-4-4-12 form, index 14 is the version digit, and '4' marks a random
    // UUID.
    EXPECT_EQ(r.Id[14], '4');
    ids.insert(r.Id);
  }
  // Compared as sets, because All returns records in key order and not in insert order.
  for (const auto& r : all.records) EXPECT_TRUE(ids.count(r.Id)) << r.Id;
  EXPECT_EQ(numbers(all.records), (std::set<int>{0, 1, 2}));
}

TEST(Database, SomeReturnsSmallestIdsInByteOrderUpToLimit) {
  TempDir dir;
  auto store = open(dir);
  ASSERT_TRUE(store->Insert(docs(1500)));

  auto all = store->All(AnyDocument());
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all.records.size(), 1500u);
  EXPECT_TRUE(std::is_sorted(all.records.begin(), all.records.end(),
                             [](const Record& a, const Record& b) { return a.Id < b.Id; }));

  struct Case {
    int limit;
    size_t want;
  };
  // A limit of zero or below means no limit, and a limit above the count returns everything. Each
  // result must be the prefix of All's key-ordered list.
  for (const Case c : {Case{1000, 1000}, Case{1, 1}, Case{0, 1500}, Case{-5, 1500}, Case{2000, 1500}}) {
    auto some = store->Some(AnyDocument(), c.limit);
    ASSERT_TRUE(some.ok());
    ASSERT_EQ(some.records.size(), c.want) << c.limit;
    for (size_t i = 0; i < c.want; ++i) EXPECT_EQ(some.records[i].Id, all.records[i].Id);
  }
  // Random ids: the first 1000 by id are not the first 1000 inserted.
  auto first = store->Some(AnyDocument(), 1000);
  auto ns = numbers(first.records);
  // With 1500 random keys, a largest "n" of 999 among the first 1000 would suggest keys follow
  // insertion order.
  EXPECT_NE(*ns.rbegin(), 999);
}

TEST(Database, InsertIsAllOrNothing) {
  TempDir dir;
  auto store = open(dir);
  ASSERT_TRUE(store->Insert(docs(2)));

  auto bad = docs(3);
  // NaN has no JSON form, so encoding fails and none of the three documents is stored. The total
  // stays at 2.
  bad[1]["value"] = std::numeric_limits<double>::quiet_NaN();
  auto r = store->Insert(bad);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());

  // An empty batch succeeds and returns no records.
  auto empty = store->Insert({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto all = store->All(AnyDocument());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.records.size(), 2u);
}

TEST(Database, DeleteRemovesOnlyGivenIdsAndToleratesUnknown) {
  TempDir dir;
  auto store = open(dir);
  auto r = store->Insert(docs(4));
  ASSERT_TRUE(r);
  // The returned records follow the input order, which the {1, 3} result below relies on.
  const std::vector<std::string> gone = {(*r)[0].Id, (*r)[2].Id};

  ASSERT_TRUE(store->Delete(gone));
  // Deleting keys already gone, an empty list or a non-UUID key all succeed silently.
  ASSERT_TRUE(store->Delete(gone));  // already deleted
  ASSERT_TRUE(store->Delete({}));
  ASSERT_TRUE(store->Delete({"not-an-id"}));
  ASSERT_TRUE(store->Close());

  store = open(dir);
  auto all = store->All(AnyDocument());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(numbers(all.records), (std::set<int>{1, 3}));

  // DeleteAll empties the store but leaves it usable for new inserts.
  ASSERT_TRUE(store->DeleteAll());
  ASSERT_TRUE(store->DeleteAll());  // on an empty store
  EXPECT_TRUE(store->All(AnyDocument()).records.empty());
  ASSERT_TRUE(store->Insert(docs(1)));  // the bucket is still usable
  EXPECT_EQ(store->All(AnyDocument()).records.size(), 1u);
}

struct Typed {
  int n = 0;
};
// Requires "n" to be present and an integer, so RecordTypeOf<Typed> rejects documents that lack
// it.
void from_json(const json::Json& j, Typed& t) { j.at("n").get_to(t.n); }

TEST(Database, UndecodableDocumentEndsTheWalkWithWhatWasReadSoFar) {
  TempDir dir;
  const std::string file = dir.path() + "/db/events.db";
  {
    auto store = open(dir);
    ASSERT_TRUE(store->Close());
  }
  // Keys chosen so that the bad values sort between good ones.
  rawExec(file,
          R"(INSERT INTO "all" VALUES ('00000000-0000-4000-8000-000000000001', '{"n":1}'),)"
          R"(('00000000-0000-4000-8000-000000000002', '{"n":'),)"
          R"(('00000000-0000-4000-8000-000000000003', '{"n":3}'),)"
          R"(('00000000-0000-4000-8000-000000000004', '{"x":"wrong type"}'),)"
          R"(('00000000-0000-4000-8000-000000000005', '{"n":5}'))");
  auto store = open(dir);

  // The walk in key order stops at key 2, which is not JSON. It returns key 1 only and reports not
  // ok.
  auto some = store->All(AnyDocument());
  EXPECT_FALSE(some.ok());
  ASSERT_EQ(some.records.size(), 1u);
  EXPECT_EQ(some.records[0].Document["n"], 1);

  ASSERT_TRUE(store->Delete({"00000000-0000-4000-8000-000000000002"}));
  // With key 2 gone, the typed walk reads 1 and 3 and then stops at key 4, which lacks "n".
  auto typed = store->All(RecordTypeOf<Typed>());
  EXPECT_FALSE(typed.ok());
  EXPECT_EQ(numbers(typed.records), (std::set<int>{1, 3}));
  // Without a type check, the wrong-typed document is a valid JSON document.
  EXPECT_EQ(store->All(AnyDocument()).records.size(), 4u);
}

TEST(Database, OpeningFailuresCarryTheirTexts) {
  TempDir dir;
  testing::WriteFile(dir.file("plainfile"), "x");
  // The parent is a regular file, so the folder cannot be made. The message carries a fixed
  // prefix, the path, ": " and then the reason.
  auto notDir = New(dir.file("plainfile") + "/sub", "events.db");
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message.rfind("failed to create directory: " + dir.file("plainfile") + "/sub: ", 0), 0u)
      << notDir.error().message;

  // 4096 bytes that are not an SQLite file make opening fail, and the file must not be rewritten.
  testing::WriteFile(dir.file("db/http.db"), std::string(4096, 'g'));
  auto notDb = New(dir.file("db"), "http.db");
  ASSERT_FALSE(notDb);
  EXPECT_EQ(notDb.error().message.rfind("failed to open the database: ", 0), 0u) << notDb.error().message;
  EXPECT_EQ(testing::ReadFile(dir.file("db/http.db")), std::string(4096, 'g'));  // left as it was

  ::mkdir(dir.file("db/dir.db").c_str(), 0755);
  auto isDir = New(dir.file("db"), "dir.db");
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().message.rfind("failed to open the database: ", 0), 0u) << isDir.error().message;

  // A file whose "all" cannot be made: a view of that name already exists.
  rawExec(dir.file("db/view.db"), R"(CREATE VIEW "all" AS SELECT 1 AS key)");
  auto badBucket = New(dir.file("db"), "view.db");
  ASSERT_FALSE(badBucket);
  EXPECT_EQ(badBucket.error().message.rfind("failed to initialize the database: ", 0), 0u)
      << badBucket.error().message;
}

TEST(Database, FileStaysLockedUntilClose) {
  TempDir dir;
  auto store = open(dir);
  const std::string file = dir.path() + "/db/events.db";
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The store holds an flock on the file. An exclusive non-blocking attempt from another
  // descriptor fails while the store is open and succeeds after Close.
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);  // another opener would wait
  ASSERT_TRUE(store->Close());
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);

  // After Close, writes and reads fail instead of reopening.
  EXPECT_FALSE(store->Insert(docs(1)));
  EXPECT_FALSE(store->Some(AnyDocument(), 1).ok());
}

TEST(Database, SecondOpenerWaitsForTheFirstToClose) {
  TempDir dir;
  auto first = open(dir);
  ASSERT_TRUE(first->Insert(docs(1)));
  std::atomic<bool> opened{false};
  std::shared_ptr<Database> second;
  // The second open runs on its own thread because it blocks on the lock until the first store
  // closes.
  std::thread t([&] {
    second = open(dir);
    opened = true;
  });
  // The second opener blocks on the lock; once the first closes it gets in.
  EXPECT_FALSE(opened.load());
  ASSERT_TRUE(first->Close());
  ASSERT_TRUE(testing::WaitFor([&] { return opened.load(); }));
  t.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->All(AnyDocument()).records.size(), 1u);
}

TEST(Database, ConcurrentProducersAndConsumerLoseNothing) {
  TempDir dir;
  auto store = open(dir);
  constexpr int kPerProducer = 200;
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p) {
    // Two producers insert 200 single documents each while one consumer reads and deletes batches
    // of up to 50.
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(store->Insert(docs(1)));
    });
  }
  size_t consumed = 0;
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    while (true) {
      // done is read before the batch is taken. An empty batch after done was seen set therefore
      // means every insert has already been consumed, and no late row is missed.
      const bool last = done.load();
      auto batch = store->Some(AnyDocument(), 50);
      ASSERT_TRUE(batch.ok());
      std::vector<std::string> ids;
      for (const auto& r : batch.records) ids.push_back(r.Id);
      ASSERT_TRUE(store->Delete(ids));
      consumed += ids.size();
      if (last && ids.empty()) break;
    }
  });
  for (auto& t : producers) t.join();
  done = true;
  consumer.join();
  EXPECT_EQ(consumed, 2u * kPerProducer);
}

TEST(Database, WithDefaultsUsesConfiguredFolder) {
  TempDir dir;
  // APPDATA is the base of the default folder, "<APPDATA>/Orvane/Agent/db", when the config has no
  // db.dir.
  testing::ScopedEnv env("APPDATA", dir.path().c_str());
  auto cfg = config::Config::FromText(R"({"db": {"dir": ")" + dir.path() + R"(/custom"}})");
  ASSERT_TRUE(cfg);
  // A db.dir in the config takes precedence over APPDATA.
  EXPECT_EQ(DefaultDir(**cfg), dir.path() + "/custom");
  auto store = NewWithDefaults(**cfg, "http.db");
  ASSERT_TRUE(store->Insert(docs(1)));
  // The database file is created inside the configured folder.
  EXPECT_EQ(::access((dir.path() + "/custom/http.db").c_str(), F_OK), 0);

  auto empty = config::Config::FromText("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(DefaultDir(**empty), dir.path() + "/Orvane/Agent/db");
}

}  // namespace
}  // namespace orvane::db
