// Where the asynchronous token check goes and the bytes it sends: the http://
// or https:// URL of the authentication service read once into host, port
// and request target, and the request head written the way http::CallAPI sends
// a GET without body (Host first, then the caller's headers in order, an
// empty value as "Name:", no Content-Length).
#pragma once

#include <string>

#include "utils/http/http.h"

namespace orvane::web {

struct AuthTarget {
  std::string host;         // for the resolver: a name or an address, no brackets
  std::string port;         // decimal; "80" (https: "443") when the URL names none
  std::string target;       // path and query, "/" for an empty path; no fragment
  std::string host_header;  // value of Host: the host as written, ":port" unless the default
  bool tls = false;         // https
};

// False for anything but "http[s]://host[:port][/path][?query][#fragment]"
// (scheme in any case): another scheme, user info, an empty host, a bad port.
bool ParseAuthTarget(const std::string& url, AuthTarget* out);

// "GET <target> HTTP/1.1", Host, then the headers as given.
std::string AuthRequestHead(const AuthTarget& t, const http::HeaderPairs& headers);

}  // namespace orvane::web
