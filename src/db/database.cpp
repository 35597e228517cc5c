/*
 * Stores JSON documents under random UUID keys in one SQLite table of one file, which New guards
 * with an exclusive flock held until Close. Two connections are kept: a writer, used under
 * writeMu_ by Insert, Delete and DeleteAll inside BEGIN IMMEDIATE transactions, and a reader, used
 * under readMu_ by Some and All. New creates the folder and takes the lock; open() then builds
 * both connections, the table and the cached statements. Close finalizes them and releases the
 * lock, after which every call fails as closed.
 */
#include "db/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/config.h"
#include "common/fatal.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/uuid.h"

namespace orvane::db {
namespace {

// "all" is an SQL keyword, so the table name stays double-quoted in every statement.
constexpr std::string_view kCreateTable =
    R"(CREATE TABLE IF NOT EXISTS "all" (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID)";
constexpr std::string_view kInsert = R"(INSERT INTO "all" (key, value) VALUES (?1, ?2))";
constexpr std::string_view kDelete = R"(DELETE FROM "all" WHERE key = ?1)";
// Keys are random UUIDs, so key order is stable but unrelated to insertion order.
constexpr std::string_view kSelect = R"(SELECT key, value FROM "all" ORDER BY key LIMIT ?1)";
constexpr std::string_view kClosed = "database is closed";

// A failed open may leave no handle at all, hence the fallback text.
std::string sqliteError(sqlite3* conn) { return conn ? sqlite3_errmsg(conn) : "out of memory"; }

// SQLite's own message is preferred, and it must be released with sqlite3_free.
Status exec(sqlite3* conn, std::string_view sql) {
  char* msg = nullptr;
  if (sqlite3_exec(conn, std::string(sql).c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : sqliteError(conn);
    sqlite3_free(msg);
    return Fail(std::move(text));
  }
  return {};
}

// One SQLite connection and its cached statements.
struct Conn {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* remove = nullptr;
  sqlite3_stmt* select = nullptr;

  // A statement already prepared is reused, so calling this before each use costs little.
  Status prepare(sqlite3_stmt** stmt, std::string_view sql) {
    if (*stmt) return {};
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, stmt,
                           nullptr) != SQLITE_OK) {
      return Fail(sqliteError(db));
    }
    return {};
  }

  // Statements are finalized before the connection closes; a second call finds everything null and
  // does nothing.
  void close() {
    for (sqlite3_stmt* s : {insert, remove, select}) sqlite3_finalize(s);
    insert = remove = select = nullptr;
    if (db) sqlite3_close_v2(db);
    db = nullptr;
  }
};

Result<sqlite3*> openConn(const std::string& path) {
  sqlite3* conn = nullptr;
  // NOMUTEX drops SQLite's per-connection locking; writeMu_ and readMu_ keep each connection to
  // one thread at a time.
  const int rc = sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    std::string text = sqliteError(conn);
    sqlite3_close_v2(conn);
    return Fail(std::move(text));
  }
  sqlite3_extended_result_codes(conn, 1);
  // The file is ours alone (see the lock in New), so a short busy wait only
  // covers the moments when our own reader and writer meet a checkpoint.
  sqlite3_busy_timeout(conn, 5000);
  // WAL lets a read see one moment while a write runs beside it; FULL makes
  // every committed transaction durable.
  auto st = exec(conn, "PRAGMA journal_mode=WAL");
  if (st) st = exec(conn, "PRAGMA synchronous=FULL");
  if (!st) {
    sqlite3_close_v2(conn);
    return Fail(st.error());
  }
  return conn;
}

class database final : public Database {
 public:
  // lockFd has already been flock'ed by New; this object owns it until Close.
  database(std::string dir, std::string file, int lockFd) : dir_(std::move(dir)), file_(std::move(file)), lockFd_(lockFd) {}
  ~database() override { (void)Close(); }

  // On failure New calls Close, which closes whichever connection was opened.
  Status open() {
    auto w = openConn(file_);
    if (!w) return Fail(fmt::format("{}: {}", kOpenFailed, w.error().message));
    writer_.db = *w;
    auto r = openConn(file_);
    if (!r) return Fail(fmt::format("{}: {}", kOpenFailed, r.error().message));
    reader_.db = *r;
    auto st = exec(writer_.db, kCreateTable);
    // A bucket of the right name that is not a usable table (a view, other
    // columns) fails here rather than on the first write.
    if (st) st = writer_.prepare(&writer_.insert, kInsert);
    if (st) st = writer_.prepare(&writer_.remove, kDelete);
    if (st) st = reader_.prepare(&reader_.select, kSelect);
    if (!st) return Fail(fmt::format("{}: {}", kInitFailed, st.error().message));
    return {};
  }

  Records All(const RecordType& type) override { return Some(type, 0); }

  Status Close() override {
    // Both mutexes are taken together so that no read or write is mid-statement while the
    // connections close; a second Close sees lockFd_ at -1 and returns.
    std::scoped_lock lock(writeMu_, readMu_);
    if (lockFd_ < 0) return {};
    reader_.close();
    writer_.close();
    ::close(lockFd_);  // releases the file lock
    lockFd_ = -1;
    return {};
  }

  Status Delete(const std::vector<std::string>& ids) override {
    std::lock_guard lock(writeMu_);
    if (lockFd_ < 0) return Fail(std::string(kClosed), Error::Kind::Closed);
    // An empty list succeeds without a transaction; ids that are not present delete nothing and do
    // not fail.
    if (ids.empty()) return {};
    if (auto st = writer_.prepare(&writer_.remove, kDelete); !st) return st;
    return transaction([&]() -> Status {
      for (const auto& id : ids) {
        sqlite3_stmt* s = writer_.remove;
        sqlite3_reset(s);
        // SQLITE_STATIC binds without copying; the ids outlive the transaction, and each use binds
        // anew before stepping.
        sqlite3_bind_text(s, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        if (sqlite3_step(s) != SQLITE_DONE) {
          auto err = Fail(sqliteError(writer_.db));
          sqlite3_reset(s);
          return err;
        }
      }
      sqlite3_reset(writer_.remove);
      return {};
    });
  }

  Status DeleteAll() override {
    std::lock_guard lock(writeMu_);
    if (lockFd_ < 0) return Fail(std::string(kClosed), Error::Kind::Closed);
    return transaction([&]() -> Status { return exec(writer_.db, R"(DELETE FROM "all")"); });
  }

  // Each document gets a fresh UUID key; all of them are written in one transaction, so a document
  // that cannot be marshalled or a failed step leaves none stored.
  Result<std::vector<Record>> Insert(const std::vector<json::Json>& documents) override {
    std::lock_guard lock(writeMu_);
    if (lockFd_ < 0) return Fail(std::string(kClosed), Error::Kind::Closed);
    std::vector<Record> out;
    if (documents.empty()) return out;
    if (auto st = writer_.prepare(&writer_.insert, kInsert); !st) {
      return Fail(st.error());
    }
    out.reserve(documents.size());
    auto st = transaction([&]() -> Status {
      for (const auto& doc : documents) {
        auto text = json::Marshal(doc);
        if (!text) return Fail(text.error());
        std::string id = uuid::NewV4();
        sqlite3_stmt* s = writer_.insert;
        sqlite3_reset(s);
        sqlite3_bind_text(s, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        sqlite3_bind_text(s, 2, text->data(), static_cast<int>(text->size()), SQLITE_STATIC);
        const int rc = sqlite3_step(s);
        sqlite3_reset(s);
        if (rc != SQLITE_DONE) return Fail(sqliteError(writer_.db));
        out.push_back(Record{std::move(id), doc});
      }
      return {};
    });
    if (!st) return Fail(st.error());
    return out;
  }

  // Rows come in key order up to limit (0 or less means all). The first value that fails to parse
  // or fails type stops the read; status carries that error and records holds the rows read before
  // it.
  Records Some(const RecordType& type, int limit) override {
    std::lock_guard lock(readMu_);
    Records out;
    if (lockFd_ < 0) {
      out.status = Fail(std::string(kClosed), Error::Kind::Closed);
      return out;
    }
    if (auto st = reader_.prepare(&reader_.select, kSelect); !st) {
      out.status = st;
      return out;
    }
    // One statement reads one snapshot of the file.
    sqlite3_stmt* s = reader_.select;
    // -1 means no limit to SQLite.
    sqlite3_bind_int64(s, 1, limit > 0 ? limit : -1);
    if (limit > 0) out.records.reserve(static_cast<size_t>(limit));
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const auto* key = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      const int keyLen = sqlite3_column_bytes(s, 0);
      const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
      const int valueLen = sqlite3_column_bytes(s, 1);
      auto doc = json::Parse(std::string_view(value ? value : "", static_cast<size_t>(valueLen)));
      if (!doc) {
        out.status = Fail(doc.error());
        break;
      }
      if (type) {
        if (auto st = type(*doc); !st) {
          out.status = st;
          break;
        }
      }
      out.records.push_back(Record{std::string(key ? key : "", static_cast<size_t>(keyLen)), std::move(*doc)});
    }
    // After a break rc is still SQLITE_ROW and status has already failed, so only a failing step
    // lands here.
    if (out.status && rc != SQLITE_ROW && rc != SQLITE_DONE) out.status = Fail(sqliteError(reader_.db));
    // Resetting ends the statement's read transaction; left open, it would keep its old snapshot
    // and hold back WAL checkpoints.
    sqlite3_reset(s);
    return out;
  }

 private:
  // Runs body inside BEGIN IMMEDIATE ... COMMIT; any failure rolls back
  // everything the body did. Caller holds writeMu_.
  Status transaction(const std::function<Status()>& body) {
    // IMMEDIATE takes the write lock at once, so contention fails here after the busy wait, before
    // the body has written anything.
    if (auto st = exec(writer_.db, "BEGIN IMMEDIATE"); !st) return st;
    auto st = body();
    if (st) st = exec(writer_.db, "COMMIT");
    // A failed COMMIT rolls back too; the rollback's own result is dropped so that the first error
    // is returned.
    if (!st) (void)exec(writer_.db, "ROLLBACK");
    return st;
  }

  const std::string dir_;
  const std::string file_;
  std::mutex writeMu_;  // guards writer_ and lockFd_; one write transaction at a time
  std::mutex readMu_;   // guards reader_
  Conn writer_;
  Conn reader_;
  // -1 after Close; every call checks it to tell that the store is closed.
  int lockFd_;
};

}  // namespace

RecordType AnyDocument() {
  return [](const json::Json&) -> Status { return {}; };
}

Result<std::shared_ptr<Database>> New(const std::string& dir, const std::string& file) {
  // Checked before MakeDirs so that only a folder created here gets mode 0755.
  const bool existed = ::access(dir.c_str(), F_OK) == 0;
  if (auto st = files::MakeDirs(dir); !st) {
    return Fail(fmt::format("{}: {}: {}", kCreateDirFailed, dir, st.error().message));
  }
  if (!existed) ::chmod(dir.c_str(), 0755);  // whatever the umask
  const std::string path = paths::Join(dir, file);
  // This descriptor only carries the lock; SQLite opens the file through its own connections.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("{}: open {}: {}", kOpenFailed, path, std::strerror(errno)));
  // Held until Close: a second opener waits here, as long as it takes.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return Fail(fmt::format("{}: lock {}: {}", kOpenFailed, path, std::strerror(err)));
  }
  auto store = std::make_shared<database>(dir, path, fd);
  if (auto st = store->open(); !st) {
    (void)store->Close();
    return Fail(st.error());
  }
  return std::static_pointer_cast<Database>(store);
}

std::string DefaultDir(const config::Config& cfg) {
  // A set db.dir is used as given; otherwise the store goes in the db folder under the base path.
  if (cfg.IsSet("db.dir")) return cfg.GetString("db.dir", "");
  return paths::Join(paths::GetBasePath(), "db");
}

// Any failure of New goes to Fatal instead of being returned.
std::shared_ptr<Database> NewWithDefaults(const config::Config& cfg, const std::string& file) {
  auto store = New(DefaultDir(cfg), file);
  if (!store) Fatal(store.error().message);
  return *store;
}

}  // namespace orvane::db
