// The authentication settings: [orvane] auth_mode and auth_timeout and
// [url] url_auth_morla. Written at start-up and replaced by a reload of the
// profile while handler threads read them; a token check reads each once.
//
// The token checks made ahead on the socket threads (web::ServerOptions
// auth_url, auth_timeout) use clients built once at start. AuthAheadAllowed
// stays true while those clients match the URL and limit in force; a reload
// that changes either sets it false, and controllers then ask for no check
// ahead, so the handler checks every token with the settings in force.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace orvane::common {

// Text that a reload may replace while other threads read it; each read
// gives a copy of the text in force.
class LiveText {
 public:
  LiveText& operator=(std::string text) {
    value_.store(std::make_shared<const std::string>(std::move(text)));
    return *this;
  }
  std::string Get() const {
    const std::shared_ptr<const std::string> v = value_.load();
    return v ? *v : std::string();
  }
  bool empty() const { return Get().empty(); }

 private:
  std::atomic<std::shared_ptr<const std::string>> value_;
};

inline std::atomic<bool> AuthMode{true};  // a profile without auth_mode authenticates
inline LiveText URL_AUTH_MORLA;
// Limit of one call to the authentication service (`auth_timeout`).
inline std::atomic<std::chrono::milliseconds> AuthTimeout{std::chrono::seconds(30)};
inline std::atomic<bool> AuthAheadAllowed{true};

}  // namespace orvane::common
