// Outgoing HTTP calls (libcurl): one request, a total time limit (30 seconds
// unless the caller gives another), at most 10 redirects unless the caller
// refuses them (a redirect answer is then the answer). Header names are
// sent in canonical form (x-us-token -> X-Us-Token); an empty body is sent as
// no body with Content-Length 0. Each thread keeps one client whose idle
// connections are reused by its next calls.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"

namespace http {

inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(30);

// kRefuse: a 3xx answer is not followed but returned like any other status,
// so that headers meant for one host (a token) never reach another.
enum class Redirects { kFollow, kRefuse };

struct Response {
  int status = 0;
  std::string status_text;  // "401 Unauthorized": the code and the reason phrase
  std::string body;
  std::map<std::string, std::string> headers;  // canonical names
};

// "x-us-token" -> "X-Us-Token".
std::string CanonicalHeaderKey(const std::string& name);

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// Reads a header list (name, value, name, value, ...) into pairs with
// canonical names, in order; a later pair replaces an earlier one of the same
// name. Errors: an odd count gives "syntax err: # header != # of values"; a
// name that is no token or a value with CR, LF or NUL has its own error.
utils::Error ReadHeaderList(const std::vector<std::string>& headers, HeaderPairs* out);

// headers: as for ReadHeaderList; on its error nothing is sent. timeout
// covers connecting, sending, redirects and reading the whole answer.
utils::Error CallAPI(const std::string& method, const std::string& url, const std::string& body,
                     const std::vector<std::string>& headers, Response* rsp,
                     std::chrono::milliseconds timeout = kDefaultTimeout,
                     Redirects redirects = Redirects::kFollow);

// Calls CallAPI and decodes the answer (see the comments in http.cc for the
// exact log lines). Status 200 with an empty body gives nullopt and no error.
// Another status gives the decoded body (when there is one) together with the
// error whose text is the status text.
std::optional<utils::Json> CallAPI2(const std::string& method, const std::string& url,
                                    const std::string& body,
                                    const std::vector<std::string>& headers, utils::Error* err,
                                    std::chrono::milliseconds timeout = kDefaultTimeout,
                                    Redirects redirects = Redirects::kFollow);

// The steps of CallAPI2, for a client that sends the request itself:
// TraceCall logs the trace line (nothing for an exempt URL); a transport
// failure is TransportError's error, logged at error level by the caller; an
// answer that arrived goes through DecodeAnswer, which logs and returns as
// CallAPI2 does.
void TraceCall(const std::string& url, const std::string& body);
utils::Error TransportError(const std::string& method, const std::string& url,
                            const std::string& detail);
std::optional<utils::Json> DecodeAnswer(const Response& rsp, utils::Error* err);

// The four URL fragments whose calls are not traced.
bool IsTraceExempt(const std::string& url);

}  // namespace http
