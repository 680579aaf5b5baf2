#include "orvane/common/common.h"

#include "orvane/common/auth_counts.h"
#include "utils/http/http.h"
#include "utils/json.h"

namespace orvane::common {

std::vector<std::string> AuthHeaders(int64_t auth_type, const std::string& token) {
  return {"x-us-authtype",   std::to_string(auth_type),
          "x-us-token",      token,
          "accept-language", "",
          "time-zone",       ""};
}

namespace {

AuthResult authResult(const std::optional<utils::Json>& answer, const utils::Error& err) {
  if (!err.ok()) return AuthResult::kError;
  // Re-encode the decoded answer and read it into the record; an absent value
  // (status 200 with an empty body) encodes as empty text and does not decode.
  std::string text = answer ? utils::ObjToStr(*answer) : "";
  AuthRsp rsp;
  try {
    rsp = utils::Json::parse(text).get<AuthRsp>();
  } catch (const std::exception&) {
    return AuthResult::kRefused;
  }
  return rsp.Ret == 1 ? AuthResult::kOk : AuthResult::kRefused;
}

}  // namespace

bool AuthAccepted(const std::optional<utils::Json>& answer, const utils::Error& err) {
  const AuthResult result = authResult(answer, err);
  CountAuth(result);
  return result == AuthResult::kOk;
}

bool DoAuth(int64_t auth_type, const std::string& token) {
  utils::Error err;
  std::optional<utils::Json> answer =
      http::CallAPI2("GET", URL_AUTH_MORLA.Get(), "", AuthHeaders(auth_type, token), &err,
                     AuthTimeout.load(), http::Redirects::kRefuse);
  return AuthAccepted(answer, err);
}

}  // namespace orvane::common
