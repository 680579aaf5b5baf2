// BaseController: the caller identity of every request and the answer steps
// shared by all controllers.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/common/records.h"
#include "orvane/web/web.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/log.h"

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

  // Serves an answer record: errno != 0 gives the bare {"errno":N} (with its
  // "message" when it has one), otherwise
  // the whole record; compact JSON with the JSON content type. The status is
  // the one set before (SetRspCode), else 200.
  template <class Rsp>
  void ServeAnswer(const Rsp& rsp) {
    if (rsp.Error != 0) {
      common::BaseRsp bare;
      bare.Error = rsp.Error;
      bare.Message = rsp.Message;
      SetJsonText(utils::EncodeValue(bare));
    } else {
      SetJsonText(utils::EncodeValue(rsp));
    }
    ServeJSON();
  }

  // The closing step of a handler: runs body(), which fills rsp (and sets
  // rsp.Error with its status on a refusal); a failure escaping body gives
  // errno 182 with status 500 (unless a status was set before) and an error
  // line with its text. Then serves rsp with ServeAnswer, or, when body set
  // *made and rsp holds no error, the bytes in *made: an answer encoded
  // before from the same cached value.
  template <class Rsp, class Body>
  void RunHandler(Rsp& rsp, Body&& body, const std::shared_ptr<const std::string>* made = nullptr) {
    try {
      body();
    } catch (const std::exception& e) {
      rsp.Error = common::kErrInternal;
      SetRspCode(500);
      utils::LogError(e.what());
    } catch (...) {
      rsp.Error = common::kErrInternal;
      SetRspCode(500);
      utils::LogError("unknown failure");
    }
    if (made && *made && rsp.Error == 0) {
      SetJsonText(**made);
      ServeJSON();
      return;
    }
    ServeAnswer(rsp);
  }
};

// A decimal integer with an optional sign, nothing else; nullopt otherwise.
std::optional<int64_t> ParseDecimal(std::string_view s);

// Type 1: "a_b" -> "a"; type 2: "a_b_c_d" -> "a"; otherwise empty text and
// an error line in which the token appears only as its length.
std::string GetRootUserIdByToken(int64_t auth_type, const std::string& token);

}  // namespace orvane::biz
