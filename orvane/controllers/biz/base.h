// BaseController: the caller identity of every request and the answer steps
// shared by all controllers.
#pragma once

#include <cstdint>
#include <string>

#include "orvane/web/web.h"
#include "utils/error.h"
#include "utils/json.h"

namespace orvane::biz {

inline bool ShowReqBody = false;
inline bool ShowRspBody = false;

class BaseController : public web::Controller {
 public:
  std::string Token;     // header "x-us-token"
  int64_t AuthType = 0;  // header "x-us-authtype", 0 when absent or not a number
  std::string RootUserId;

  // Fills AuthType, Token and RootUserId.
  void Prepare() override;
  // With ShowRspBody: logs "[http rsp]: <first 256 bytes> ..." at trace level.
  void Finish() override;

  void SetRspCode(int code) { SetStatus(code); }
  // Reads the body as JSON into *dest (empty body: no error, unchanged).
  utils::Error FetchJsonBody(utils::Json* dest);
};

// Type 1: "a_b" -> "a"; type 2: "a_b_c_d" -> "a"; otherwise empty text and
// an error line in which the token appears only as its length.
std::string GetRootUserIdByToken(int64_t auth_type, const std::string& token);

}  // namespace orvane::biz
