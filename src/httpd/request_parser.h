// An HTTP/1.1 request parser that writes straight into a Request, reusing the
// capacity its strings and header list kept from the previous request on the
// connection. One parser per request (Beast parsers are not reusable).
//
// The body goes into Request::body, or, on a streamed route, into the buffer
// that StreamInto names, as much as fits; the parser keeps the rest unused.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "httpd/httpd.h"

namespace kvr::httpd {

// The path and query of an origin-form ("/a?b") or absolute-form
// ("http://host/a?b") target into request.path and request.raw_query; false
// when the target is neither. The query is kept as sent: a malformed pair in
// it is the handler's business, not a bad request.
bool resolveTarget(Request& request);

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // The body limit depends on the route, known once the headers are in:
  // the session sets it then.
  RequestParser(Request& request, std::size_t max_header_bytes) : request_(request) {
    header_limit(static_cast<std::uint32_t>(max_header_bytes));
    body_limit(boost::none);
    request_.body.clear();
  }

  int version() const { return version_; }
  bool expects_continue() const { return expect_continue_; }

  // Body bytes go to out[0, size) from now on, counted in `stored()`.
  void StreamInto(char* out, std::size_t size) {
    sink_ = out;
    sink_size_ = size;
    stored_ = 0;
  }
  std::size_t stored() const { return stored_; }

  // Request::body grows no larger than `bytes` (a chunked body's limit, the
  // share of the memory budget it holds); it doubles below that.
  void body_capacity_limit(std::size_t bytes) { max_capacity_ = bytes; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    version_ = version;
  }

  void on_response_impl(int, string_view, int, error_code&) override {}

  void on_field_impl(boost::beast::http::field field, string_view name, string_view value,
                     error_code&) override {
    auto& headers = request_.headers;
    if (fields_ < headers.size()) {
      headers[fields_].name.assign(name.data(), name.size());
      headers[fields_].value.assign(value.data(), value.size());
    } else {
      headers.push_back({std::string(name.data(), name.size()), std::string(value.data(), value.size())});
    }
    ++fields_;
    if (field == boost::beast::http::field::expect && boost::beast::iequals(value, "100-continue")) {
      expect_continue_ = true;
    }
  }

  void on_header_impl(error_code&) override { request_.headers.resize(fields_); }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // The session checked the length against the route's limit.
    if (length && sink_ == nullptr) request_.body.reserve(static_cast<std::size_t>(*length));
  }

  std::size_t on_body_impl(string_view body, error_code& ec) override { return store(body, ec); }

  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return store(body, ec); }

  // A full sink stops the parser with need_buffer, which it would otherwise
  // go on offering the same bytes to.
  std::size_t store(string_view body, error_code& ec) {
    if (sink_ == nullptr) {
      std::string& whole = request_.body;
      if (whole.size() + body.size() > whole.capacity()) grow(whole.size() + body.size());
      whole.append(body.data(), body.size());
      return body.size();
    }
    std::size_t n = std::min(body.size(), sink_size_ - stored_);
    std::memcpy(sink_ + stored_, body.data(), n);
    stored_ += n;
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }

  void on_finish_impl(error_code&) override {}

  // A fresh string: reserve() on the old one may round up to twice its capacity.
  void grow(std::size_t need) {
    std::string& whole = request_.body;
    std::size_t target = std::max(need, whole.capacity() * 2);
    if (max_capacity_ != 0) target = std::min(target, std::max(max_capacity_, need));
    std::string grown;
    grown.reserve(target);
    grown.append(whole);
    whole.swap(grown);
  }

  Request& request_;
  char* sink_ = nullptr;
  std::size_t sink_size_ = 0;
  std::size_t stored_ = 0;
  std::size_t max_capacity_ = 0;
  std::size_t fields_ = 0;
  int version_ = 11;
  bool expect_continue_ = false;
};

}  // namespace kvr::httpd
