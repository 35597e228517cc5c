#pragma once

// A Beast body that streams a part of a file from disk in 64 KiB chunks, so
// that large cached media go out without being read into memory.

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace orvane::api {

struct FileRangeBody {
  class value_type {
   public:
    void open(const std::string& path, uint64_t offset, uint64_t length, boost::beast::error_code& ec) {
      file_.open(path.c_str(), boost::beast::file_mode::scan, ec);
      if (ec) return;
      file_.seek(offset, ec);
      if (ec) return;
      length_ = length;
    }
    uint64_t size() const { return length_; }

   private:
    friend struct FileRangeBody;
    boost::beast::file file_;
    uint64_t length_ = 0;
  };

  static uint64_t size(const value_type& body) { return body.size(); }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body), remain_(body.length_) {}

    void init(boost::beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      const size_t amount = remain_ > buf_.size() ? buf_.size() : static_cast<size_t>(remain_);
      if (amount == 0) {
        ec = {};
        return boost::none;
      }
      const size_t n = body_.file_.read(buf_.data(), amount, ec);
      if (ec) return boost::none;
      if (n == 0) {
        // The file shrank while it was being sent.
        ec = boost::beast::http::error::short_read;
        return boost::none;
      }
      remain_ -= n;
      return {{const_buffers_type(buf_.data(), n), remain_ > 0}};
    }

   private:
    value_type& body_;
    uint64_t remain_;
    std::array<char, 64 * 1024> buf_{};
  };
};

}  // namespace orvane::api
