// Outgoing HTTP calls (libcurl): one request, a 30-second total limit, at most
// 10 redirects. Header names are sent in canonical form (x-us-token ->
// X-Us-Token); an empty body is sent as no body with Content-Length 0.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"

namespace http {

struct Response {
  int status = 0;
  std::string status_text;  // "401 Unauthorized": the code and the reason phrase
  std::string body;
  std::map<std::string, std::string> headers;  // canonical names
};

// "x-us-token" -> "X-Us-Token".
std::string CanonicalHeaderKey(const std::string& name);

// headers: name, value, name, value, ... An odd count gives the error
// "syntax err: # header != # of values" and sends nothing.
utils::Error CallAPI(const std::string& method, const std::string& url, const std::string& body,
                     const std::vector<std::string>& headers, Response* rsp);

// Calls CallAPI and decodes the answer (see the comments in http.cc for the
// exact log lines). Status 200 with an empty body gives nullopt and no error.
// Another status gives the decoded body (when there is one) together with the
// error whose text is the status text.
std::optional<utils::Json> CallAPI2(const std::string& method, const std::string& url,
                                    const std::string& body,
                                    const std::vector<std::string>& headers, utils::Error* err);

// The four URL fragments whose calls are not traced.
bool IsTraceExempt(const std::string& url);

}  // namespace http
