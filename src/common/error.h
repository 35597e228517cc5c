#pragma once

#include <expected>
#include <string>
#include <utility>

namespace orvane {

// What went wrong, with the text that callers and peers see.
struct Error {
  enum class Kind {
    Generic,
    Timeout,    // a time limit passed
    Network,    // the peer could not be reached or the transfer broke
    Http,       // the peer answered with an unexpected status (see httpStatus)
    NotFound,
    Invalid,    // input that cannot be used
    Closed,     // the channel, stream or module is closed
  };

  std::string message;
  Kind kind = Kind::Generic;
  int httpStatus = 0;

  Error() = default;
  explicit Error(std::string text, Kind k = Kind::Generic, int status = 0)
      : message(std::move(text)), kind(k), httpStatus(status) {}

  const std::string& what() const { return message; }
};

template <typename T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, Error::Kind kind = Error::Kind::Generic,
                                   int httpStatus = 0) {
  return std::unexpected<Error>(Error(std::move(text), kind, httpStatus));
}

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace orvane
