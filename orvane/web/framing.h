// Checks of a parsed request head that the HTTP/1.1 parser leaves to its
// user, so that a request's end is never read in two ways (smuggling):
//
//   - Host: exactly one on HTTP/1.1, at most one on HTTP/1.0;
//   - Content-Length: one field, one non-negative decimal number;
//   - Transfer-Encoding: HTTP/1.1 only, never with Content-Length, chunked
//     exactly once and last; another coding before it is not implemented.
//
// A request that fails gets the status and reason returned and its
// connection is closed after the refusal. Plain functions, no I/O.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>

namespace orvane::web {

struct FramingVerdict {
  int status = 0;           // 0: acceptable; otherwise 400 or 501
  std::string_view reason;  // short text for the server's debug log
};

// fields as parsed; version 10 or 11.
FramingVerdict CheckFraming(const boost::beast::http::fields& fields, unsigned version);

// The origin form of a target in absolute form ("http://host:port/p?q" is
// "/p?q"; no path gives "/"); any other target unchanged.
std::string OriginForm(std::string_view target);

}  // namespace orvane::web
