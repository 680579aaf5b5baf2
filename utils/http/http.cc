// Outgoing HTTP calls over libcurl (see http.h).
//
// CallAPI2 logs, in this order and only these lines:
//   trace: "call api url:" + url + " post data:" + body   (unless IsTraceExempt)
//   error: the transport error text                       (CallAPI failed)
//   error: the decoder's error text, then
//   error: "body:" + body    (status 200)  or  "bodyNg:" + body  (other status)
// A status other than 200 is returned as the error "<code> <reason phrase>"
// and is not logged by itself.
#include "utils/http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/log.h"

namespace http {
namespace {

constexpr long kMaxRedirects = 10;

constexpr const char* kTraceExempt[] = {
    "manager_private/api/v1/events",
    "manager_private/api/v1/monitor/keepalive",
    "nms/api/v1/heart_beat",
    "transfer_private/api/v1/events",
};

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The calling thread's client, made on first use and freed when the thread
// ends. Its cache of idle connections outlives each call, so the thread's
// next call to the same host goes out on the connection of the last one.
CURL* ThreadClient() {
  thread_local EasyPtr easy(curl_easy_init());
  return easy.get();
}

// Puts the client's options back to the defaults when a call ends, so that
// it keeps no pointer into the call's buffers; the connections stay.
struct ResetOnExit {
  CURL* c;
  ~ResetOnExit() { curl_easy_reset(c); }
};

// Bytes of a header name token (RFC 7230 tchar).
bool IsTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsTokenByte(c)) return false;
  return true;
}

std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Response*>(user)->body.append(data, size * n);
  return size * n;
}

// Called once per header line of every response (redirects included): a
// status line starts a new response head.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* rsp = static_cast<Response*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    rsp->headers.clear();
    std::string_view rest =
        line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    rest = Trim(rest);
    std::string_view code = rest.substr(0, rest.find(' '));
    std::string_view reason =
        code.size() < rest.size() ? Trim(rest.substr(code.size() + 1)) : std::string_view();
    rsp->status = 0;
    for (char c : code) rsp->status = rsp->status * 10 + (c - '0');
    // HTTP/2 and later carry no reason phrase: the standard one stands in.
    if (!line.starts_with("HTTP/1.")) reason = ReasonPhrase(rsp->status);
    rsp->status_text = std::string(code);
    if (!reason.empty()) rsp->status_text += " " + std::string(reason);
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = CanonicalHeaderKey(std::string(Trim(line.substr(0, colon))));
    rsp->headers[name] = std::string(Trim(line.substr(colon + 1)));
  }
  return size * n;
}

}  // namespace

std::string CanonicalHeaderKey(const std::string& name) {
  for (unsigned char c : name)
    if (!IsTokenByte(c)) return name;  // not a valid name: left as it is
  std::string out = name;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool IsTraceExempt(const std::string& url) {
  for (const char* fragment : kTraceExempt)
    if (url.find(fragment) != std::string::npos) return true;
  return false;
}

utils::Error ReadHeaderList(const std::vector<std::string>& headers, HeaderPairs* out) {
  if (headers.size() % 2 != 0) return utils::Error("syntax err: # header != # of values");
  HeaderPairs pairs;
  for (size_t i = 0; i < headers.size(); i += 2) {
    std::string name = CanonicalHeaderKey(headers[i]);
    if (!IsToken(name)) return utils::Error("invalid header field name \"" + headers[i] + "\"");
    if (headers[i + 1].find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return utils::Error("invalid header field value for \"" + name + "\"");
    auto it = std::find_if(pairs.begin(), pairs.end(), [&](auto& p) { return p.first == name; });
    if (it != pairs.end())
      it->second = headers[i + 1];
    else
      pairs.emplace_back(std::move(name), headers[i + 1]);
  }
  *out = std::move(pairs);
  return utils::Error();
}

utils::Error CallAPI(const std::string& method, const std::string& url, const std::string& body,
                     const std::vector<std::string>& headers, Response* rsp,
                     std::chrono::milliseconds timeout, Redirects redirects) {
  *rsp = Response();
  HeaderPairs pairs;
  if (auto err = ReadHeaderList(headers, &pairs); !err.ok()) return err;
  if (!IsToken(method)) return utils::Error("invalid method \"" + method + "\"");
  GlobalInit();

  CURL* c = ThreadClient();
  if (c == nullptr) return utils::Error("cannot create an HTTP client");
  ResetOnExit reset{c};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next != nullptr) list = next;
  };
  bool has_content_type = false, has_accept = false;
  for (auto& [name, value] : pairs) {
    has_content_type |= name == "Content-Type";
    has_accept |= name == "Accept";
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // Nothing beyond what the caller gave: no default type, accept or expect.
  if (!has_content_type) add("Content-Type:");
  if (!has_accept) add("Accept:");
  add("Expect:");
  SlistPtr header_list(list);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, redirects == Redirects::kFollow ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, rsp);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, rsp);

  // An empty body is no body; POST, PUT and PATCH then carry Content-Length 0.
  bool length_zero = method == "POST" || method == "PUT" || method == "PATCH";
  if (!body.empty() || length_zero) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    *rsp = Response();
    return TransportError(method, url, detail);
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  rsp->status = static_cast<int>(code);
  return utils::Error();
}

void TraceCall(const std::string& url, const std::string& body) {
  if (!IsTraceExempt(url)) utils::LogTrace("call api url:" + url + " post data:" + body);
}

utils::Error TransportError(const std::string& method, const std::string& url,
                            const std::string& detail) {
  return utils::Error(method + " \"" + url + "\": " + detail);
}

std::optional<utils::Json> DecodeAnswer(const Response& rsp, utils::Error* err) {
  *err = utils::Error();
  const bool ok = rsp.status == 200;
  if (!ok) *err = utils::Error(rsp.status_text);
  if (rsp.body.empty()) return std::nullopt;
  try {
    return utils::Json::parse(rsp.body);
  } catch (const utils::Json::exception& e) {
    utils::LogError(e.what());
    utils::LogError((ok ? "body:" : "bodyNg:") + rsp.body);
    if (ok) *err = utils::Error(e.what());
    return std::nullopt;
  }
}

std::optional<utils::Json> CallAPI2(const std::string& method, const std::string& url,
                                    const std::string& body,
                                    const std::vector<std::string>& headers, utils::Error* err,
                                    std::chrono::milliseconds timeout, Redirects redirects) {
  *err = utils::Error();
  TraceCall(url, body);
  Response rsp;
  utils::Error call_err = CallAPI(method, url, body, headers, &rsp, timeout, redirects);
  if (!call_err.ok()) {
    utils::LogError(call_err.Text());
    *err = call_err;
    return std::nullopt;
  }
  return DecodeAnswer(rsp, err);
}

}  // namespace http
