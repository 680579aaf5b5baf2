/*
 * Works out who is calling before the handler runs and can trace the answer after it. Prepare
 * turns the two caller headers into a root user id; a token of the wrong shape leaves that id
 * empty instead of failing the request, so a handler has to check for it. Body traces are written
 * only while their switches are on.
 */
#include "orvane/controllers/biz/base.h"

#include <charconv>
#include <string_view>
#include <vector>

#include "orvane/common/common.h"

namespace orvane::biz {

std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing stops at the first byte that is no digit, so "60x" leaves ptr short of the end and is
  // refused; a value too large for int64_t sets ec.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

namespace {

size_t CountParts(const std::string& token) {
  size_t n = 1;
  for (char c : token) n += c == '_';
  return n;
}

// A token in a log line: its length only, never its text.
std::string Redacted(const std::string& token) {
  return "(len=" + std::to_string(token.size()) + ")";
}

}  // namespace

std::string GetRootUserIdByToken(int64_t auth_type, const std::string& token) {
  if (auth_type == 1 || auth_type == 2) {
    size_t want = auth_type == 1 ? 2 : 4;
    // "_t" has the two parts type 1 wants, so it gives an empty id with no error line.
    if (CountParts(token) == want) return token.substr(0, token.find('_'));
    utils::LogError(
        std::string(auth_type == 1 ? "出现未定义token 3。token:" : "出现未定义token 4。token:") +
        Redacted(token));
    return "";
  }
  utils::LogError("出现未定义鉴权类型。auth type:" + std::to_string(auth_type));
  return "";
}

void BaseController::Prepare() {
  AuthType = 0;
  if (auto v = Ctx().Header("x-us-authtype")) {
    if (auto n = ParseDecimal(*v)) AuthType = *n;
  }
  Token = Ctx().Header("x-us-token").value_or("");
  RootUserId = GetRootUserIdByToken(AuthType, Token);
}

void BaseController::Finish() {
  if (!ShowRspBody || !JsonText()) return;
  std::string text = JsonText()->substr(0, 256);
  utils::LogTrace("[http rsp]: " + text + " ...");
}

utils::Error BaseController::FetchJsonBody(utils::Json* dest) {
  const std::string& body = Ctx().body;
  if (body.empty()) return utils::Error();
  if (ShowReqBody) utils::LogTrace("[http req]: " + body);
  // A failed parse throws before the assignment, so *dest keeps its old value.
  try {
    *dest = utils::Json::parse(body);
  } catch (const std::exception& e) {
    utils::LogError(e.what());
    return utils::Error(e.what());
  }
  return utils::Error();
}

}  // namespace orvane::biz
