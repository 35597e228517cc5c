#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace orvane::config {
class Config;
}

// A persistent bag of JSON documents in one SQLite file, keyed by random
// UUIDs. Used as a work queue: producers insert at any time, a consumer
// reads a batch, works on it and deletes what is done.
namespace orvane::db {

struct Record {
  std::string Id;          // canonical 36-character UUID v4
  json::Json Document;     // as given to Insert, or as decoded by Some/All
};

// Checks that a stored JSON value decodes into the caller's record type. An
// error ends a read. AnyDocument accepts every JSON value.
using RecordType = std::function<Status(const json::Json&)>;
RecordType AnyDocument();

// A RecordType for any T that nlohmann::json can convert to (from_json).
template <typename T>
RecordType RecordTypeOf() {
  return [](const json::Json& value) -> Status {
    try {
      (void)value.get<T>();
      return {};
    } catch (const std::exception& e) {
      return Fail(e.what(), Error::Kind::Invalid);
    }
  };
}

// What a read returns: the records decoded before any failure, and the failure.
struct Records {
  std::vector<Record> records;
  Status status;

  bool ok() const { return status.has_value(); }
};

class Database {
 public:
  virtual ~Database() = default;

  // Same as Some with no limit.
  virtual Records All(const RecordType& type) = 0;
  // Closes the file and releases its lock; later calls fail.
  virtual Status Close() = 0;
  // Removes those keys in one transaction; unknown ids are no error.
  virtual Status Delete(const std::vector<std::string>& ids) = 0;
  // Removes every document in one transaction.
  virtual Status DeleteAll() = 0;
  // Stores each document under a new id in one transaction: all or nothing.
  // A document that cannot be encoded (NaN, infinity) fails the whole call.
  virtual Result<std::vector<Record>> Insert(const std::vector<json::Json>& documents) = 0;
  // Up to `limit` documents (all when limit <= 0) in ascending byte order of
  // their ids, which is not the order of insertion. A value that does not
  // decode ends the walk: its error comes back with the records read so far.
  virtual Records Some(const RecordType& type, int limit) = 0;
};

// Opens (or creates, 0600) `dir`/`file`, creating `dir` with 0755. The file
// is locked exclusively for the store's life: a second opener, in this or
// another process, waits until the first has closed it. Failures read
// "failed to create directory: <dir>: <cause>", "failed to open the
// database: <cause>" or "failed to initialize the database: <cause>".
Result<std::shared_ptr<Database>> New(const std::string& dir, const std::string& file);

// The folder from "db.dir" (default: the data folder joined with "db"). A
// store that cannot be opened ends the process (status 2) with the error.
std::shared_ptr<Database> NewWithDefaults(const config::Config& cfg, const std::string& file);

// The folder NewWithDefaults uses.
std::string DefaultDir(const config::Config& cfg);

inline constexpr std::string_view kBucket = "all";
inline constexpr std::string_view kCreateDirFailed = "failed to create directory";
inline constexpr std::string_view kOpenFailed = "failed to open the database";
inline constexpr std::string_view kInitFailed = "failed to initialize the database";

}  // namespace orvane::db
