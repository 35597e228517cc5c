/*
 * Keeps the device's id, code and registration flag in memory behind one mutex, rewrites them to a
 * JSON file on each change, and holds a secret read from a second file in the same folder.
 * NewRegistrator builds the object, registers its status function, then loads the registration
 * file and the secret. A missing or undecodable file only logs a warning and leaves empty
 * defaults. Server bodies and the saved file share one decoder but use different keys ("id"
 * against "client.id").
 */
#include "agent/registration/registrator.h"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "agent/status/collector.h"
#include "common/config.h"
#include "common/fatal.h"
#include "common/files.h"
#include "common/json.h"
#include "common/logger.h"
#include "common/paths.h"

namespace orvane::registration {
namespace {

// Decoding rules of the three records: an object (or null, which sets
// nothing), unknown keys ignored, a known key of the wrong type an error.
struct Fields {
  // The defaults stand for keys that are absent or null: empty texts and false.
  std::string id;
  std::string code;
  bool registered = false;
};

// A JSON null passes, so an empty "null" body decodes to default fields; an array or number fails,
// e.g. "cannot decode a JSON array into an object".
Result<json::Json> parseObject(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object() && !parsed->is_null()) {
    return Fail(fmt::format("cannot decode a JSON {} into an object", parsed->type_name()), Error::Kind::Invalid);
  }
  return parsed;
}

// Leaves `out` untouched when `obj` is null, the key is absent or its value is null. A non-text
// value fails, e.g. {"id":5} gives "cannot decode a JSON number into the text field \"id\"".
Status takeString(const json::Json& obj, std::string_view key, std::string& out) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return Fail(fmt::format("cannot decode a JSON {} into the text field \"{}\"", it->type_name(), key),
                Error::Kind::Invalid);
  }
  out = it->get<std::string>();
  return {};
}

Status takeBool(const json::Json& obj, std::string_view key, bool& out) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) {
    return Fail(fmt::format("cannot decode a JSON {} into the boolean field \"{}\"", it->type_name(), key),
                Error::Kind::Invalid);
  }
  out = it->get<bool>();
  return {};
}

// Fields are read in the order id, code, registered; the first failing field's error is returned
// and the later ones are not examined.
Result<Fields> decode(std::string_view text, std::string_view idKey, std::string_view codeKey,
                      std::string_view registeredKey) {
  auto obj = parseObject(text);
  if (!obj) return Fail(obj.error());
  Fields f;
  if (auto st = takeString(*obj, idKey, f.id); !st) return Fail(st.error());
  if (auto st = takeString(*obj, codeKey, f.code); !st) return Fail(st.error());
  if (auto st = takeBool(*obj, registeredKey, f.registered); !st) return Fail(st.error());
  return f;
}

// The secret file's decoding error, without any part of the file's text:
// the parser's own messages quote what they read, which may be the secret.
Result<std::string> decodeSecret(std::string_view text) {
  json::Json obj;
  try {
    obj = json::Json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // Only the byte offset is reported; the exception's own text is dropped.
    return Fail(fmt::format("invalid JSON at byte {}", e.byte), Error::Kind::Invalid);
  } catch (const std::exception&) {
    return Fail("invalid JSON", Error::Kind::Invalid);
  }
  if (!obj.is_object() && !obj.is_null()) {
    return Fail(fmt::format("cannot decode a JSON {} into an object", obj.type_name()), Error::Kind::Invalid);
  }
  std::string secret;
  // An absent or null key gives an empty secret, which readMOS stores like any other.
  if (auto st = takeString(obj, "mediaOwnerSecret", secret); !st) return Fail(st.error());
  return secret;
}

class registrator final : public Registrator {
 public:
  registrator(std::string folder, std::string file) : folder_(std::move(folder)), file_(std::move(file)) {}

  std::string Code() override {
    std::lock_guard lock(mu_);
    return code_;
  }
  std::string Id() override {
    std::lock_guard lock(mu_);
    return id_;
  }
  bool IsRegistered() override {
    std::lock_guard lock(mu_);
    return registered_;
  }
  std::string MediaOwnerSecret() override {
    std::lock_guard lock(mu_);
    return mediaOwnerSecret_;
  }

  // An equal pair returns success without writing, so a repeated message keeps the confirmation.
  // When the save fails, memory already holds the new pair while the file keeps the old one.
  Status SetIdAndCode(const std::string& id, const std::string& code) override {
    std::lock_guard lock(mu_);
    if (id == id_ && code == code_) return {};
    id_ = id;
    code_ = code;
    registered_ = false;
    return save();
  }

  Status SetRegistered() override {
    std::lock_guard lock(mu_);
    registered_ = true;
    return save();
  }

  // Decoding runs without the lock. "registered" is still type-checked, so a non-boolean
  // "registered" rejects the whole body.
  Status Update(std::string_view body) override {
    auto data = decode(body, "id", "code", "registered");
    if (!data) return Fail(data.error());
    // The body's "registered" is never taken over: only "/verify" confirms.
    return SetIdAndCode(data->id, data->code);
  }

  // The status map leaves out the secret.
  status::StatusMap collect() {
    std::lock_guard lock(mu_);
    return status::StatusMap{{"id", id_}, {"code", code_}, {"registered", registered_}};
  }

  // The status function is already registered when this runs and may call collect concurrently,
  // which is why the fields are set under the lock.
  void init() {
    if (auto st = files::MakeDirs(folder_); !st) {
      Fatal(fmt::format("Unable to create directory {}. err: {}", folder_, st.error().message));
    }
    auto content = files::ReadAll(file_);
    if (!content) {
      logger::Warningf(kTag, "Unable to read the registration file. This may not be a real problem.",
                       {{"error", content.error().message}});
      return;
    }
    // The saved file uses "client.id", "client.code" and "client.registered" as flat keys, the
    // ones save writes.
    auto data = decode(*content, "client.id", "client.code", "client.registered");
    if (!data) {
      logger::Warningf(kTag, "Corrupted registration file. Expected to get new data from server.",
                       {{"error", data.error().message}});
      return;
    }
    std::lock_guard lock(mu_);
    id_ = data->id;
    code_ = data->code;
    registered_ = data->registered;
    logger::Infof(kTag, "Registration data found", {{"id", id_}, {"code", code_}, {"registered", registered_}});
  }

  // The secret's path is always folder_ plus kSecretFileName, whatever file_ is.
  void readMOS() {
    const std::string path = paths::Join(folder_, kSecretFileName);
    auto content = files::ReadAll(path);
    if (!content) {
      logger::Warningf(kTag, "Unable to read the media_owner_secret file. This may not be a real problem.",
                       {{"error", content.error().message}});
      return;
    }
    auto secret = decodeSecret(*content);
    if (!secret) {
      logger::Warningf(kTag, "Corrupted media owner secret file.", {{"error", secret.error().message}});
      return;
    }
    std::lock_guard lock(mu_);
    mediaOwnerSecret_ = std::move(*secret);
  }

 private:
  // Caller holds mu_, so the file gets the values of one moment.
  Status save() {
    // OrderedJson keeps the keys in the order written, so the file always lists id, code,
    // registered.
    json::OrderedJson data;
    data["client.id"] = id_;
    data["client.code"] = code_;
    data["client.registered"] = registered_;
    auto text = json::Marshal(data);
    if (!text) {
      logger::Warningf(kTag, "Failed to save registration data.", {{"error", text.error().message}});
      return Fail(text.error());
    }
    // Written with mode 0644; a failure is logged and returned, and the in-memory fields keep
    // their new values.
    if (auto st = files::WriteAtomic(file_, *text, 0644); !st) {
      logger::Warningf(kTag, "Failed to save registration data.", {{"error", st.error().message}});
      return st;
    }
    logger::Infof(kTag, "Registration data saved", {{"id", id_}, {"code", code_}});
    return {};
  }

  const std::string folder_;
  const std::string file_;
  std::mutex mu_;  // guards the four fields below and the save
  std::string id_;
  std::string code_;
  std::string mediaOwnerSecret_;
  bool registered_ = false;
};

}  // namespace

std::shared_ptr<Registrator> NewRegistrator(const std::string& folder, const std::string& file,
                                            status::Collector& collector) {
  auto r = std::make_shared<registrator>(folder, file);
  // The stored lambda holds only a weak pointer, so the collector does not keep this object alive.
  // Once it is gone the function yields nullopt, which Collect reports as "N/A".
  std::weak_ptr<registrator> weak = r;
  (void)collector.Register(std::string(kStatusName), [weak]() -> std::optional<status::StatusMap> {
    if (auto self = weak.lock()) return self->collect();
    return std::nullopt;
  });
  // A status collected before init finishes shows the empty defaults.
  r->init();
  r->readMOS();
  return r;
}

std::shared_ptr<Registrator> NewRegistratorWithDefaults(const config::Config& cfg, status::Collector& collector) {
  const std::string folder = cfg.IsSet("registration.dir") ? paths::Clean(cfg.GetString("registration.dir", ""))
                                                           : paths::Join(paths::GetBasePath(), "storage");
  return NewRegistrator(folder, paths::Join(folder, kFileName), collector);
}

}  // namespace orvane::registration
