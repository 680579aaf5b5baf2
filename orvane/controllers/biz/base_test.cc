// Caller identity, answer serving and the closing step of BaseController.
#include "orvane/controllers/biz/base.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "orvane/controllers/router.h"
#include "utils/testing/testing.h"

namespace orvane::biz {
namespace {

using utils::LogLevel;

// The part count must match exactly: type 1 takes two parts, type 2 four, and an empty token
// counts as one part. Most tokens here carry the word "secret", so a single search of the log
// shows whether token text got into it.
TEST(TokenTest, RootUserIdAndErrorLinesWithoutTokenText) {
  struct {
    int64_t type;
    std::string token;
    std::string id;
    std::string error;  // empty: no error line
  } cases[] = {
      {1, "1001_secretA", "1001", ""},
      {1, "1001_x_secretB", "", "出现未定义token 3。token:(len=14)"},
      {1, "", "", "出现未定义token 3。token:(len=0)"},
      {1, "secretC", "", "出现未定义token 3。token:(len=7)"},
      {2, "2002_a_b_secretD", "2002", ""},
      {2, "2002_secretE", "", "出现未定义token 4。token:(len=12)"},
      {0, "1001_secretF", "", "出现未定义鉴权类型。auth type:0"},
      {3, "1001_secretG", "", "出现未定义鉴权类型。auth type:3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    testing_util::LogCapture log;
    EXPECT_EQ(GetRootUserIdByToken(c.type, c.token), c.id);
    auto errors = log.Texts(LogLevel::kError);
    EXPECT_EQ(errors,
              c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    EXPECT_FALSE(log.Contains("secret"));
  }
}

class Probe : public BaseController {
 public:
  // Static because the router makes the controller itself and a test never holds the instance. Set
  // it before a request reaches the probe: calling an empty std::function throws.
  static inline std::function<void(Probe*)> body;
  static inline std::vector<std::string> seen;  // AuthType, Token, RootUserId
  void Get() override {
    seen = {std::to_string(AuthType), Token, RootUserId};
    body(this);
  }
};

class BaseTest : public ::testing::Test {
 protected:
  // The filter writes the "[http]" lines that the filter test reads.
  void SetUp() override {
    controllers::setupFilter(&router_);
    router_.Add<Probe>("/probe");
  }
  // The switch is global to the process, so it is put back for the tests that follow.
  void TearDown() override { ShowRspBody = false; }

  // Runs one request through the router without a socket. An empty method becomes GET, and the
  // path is the target up to '?', or all of it when there is none. The request is taken by value,
  // so a test can change its own copy and send it again.
  web::Response Call(const std::string& target, web::Request req = {}) {
    req.method = req.method.empty() ? "GET" : req.method;
    req.target = target;
    req.path = target.substr(0, target.find('?'));
    req.remote = "127.0.0.1:4242";
    req.remote_ip = "127.0.0.1";
    web::Response rsp;
    router_.Handle(req, &rsp);
    return rsp;
  }

  web::Router router_;
};

web::Request WithHeaders(std::vector<std::pair<std::string, std::string>> headers) {
  web::Request req;
  req.headers = std::move(headers);
  return req;
}

// A type that is no number reads as 0, so "7_k" is still kept as the token but names no user. "+2"
// reads as 2, and the four parts of "8_a_b_c" then give "8".
TEST_F(BaseTest, PrepareReadsHeadersInAnyCase) {
  Probe::body = [](Probe* p) { p->ServeAnswer(common::IndexRsp{}); };
  struct {
    web::Request req;
    std::vector<std::string> seen;
  } cases[] = {
      {WithHeaders({{"X-Us-AuthType", "1"}, {"X-US-TOKEN", "7_k"}}), {"1", "7_k", "7"}},
      {WithHeaders({{"x-us-authtype", "abc"}, {"x-us-token", "7_k"}}), {"0", "7_k", ""}},
      {WithHeaders({{"x-us-authtype", "+2"}, {"x-us-token", "8_a_b_c"}}), {"2", "8_a_b_c", "8"}},
      {WithHeaders({}), {"0", "", ""}},
  };
  for (auto& c : cases) {
    web::Response rsp = Call("/probe", c.req);
    EXPECT_EQ(Probe::seen, c.seen);
    EXPECT_EQ(rsp.body, R"({"errno":0})");
  }
}

// The filter compares the whole target: "/index.html" leaves no line, "/index.html?x=1" does.
// Requests that reach no handler, by an unknown path or a refused method, are logged too.
TEST_F(BaseTest, FilterLineSkipsOnlyTheBareIndexTarget) {
  router_.Add<Probe>("/index.html");
  Probe::body = [](Probe* p) { p->ServeAnswer(common::IndexRsp{}); };
  testing_util::LogCapture log;
  Call("/index.html");
  EXPECT_TRUE(log.Texts(LogLevel::kInfo).empty());
  // Prepare runs for the index page as well, and with no headers the type is 0, hence this line.
  EXPECT_EQ(log.Texts(LogLevel::kError),
            std::vector<std::string>{"出现未定义鉴权类型。auth type:0"});
  log.Clear();
  Call("/index.html?x=1");
  Call("/nowhere/at/all");
  web::Request post;
  post.method = "POST";
  EXPECT_EQ(Call("/probe", post).status, 405);
  EXPECT_EQ(log.Texts(LogLevel::kInfo),
            (std::vector<std::string>{"[http] GET /index.html?x=1 [127.0.0.1:4242]",
                                      "[http] GET /nowhere/at/all [127.0.0.1:4242]",
                                      "[http] POST /probe [127.0.0.1:4242]"}));
}

// Status 0 means that no status was set, and an empty json means that the body is not compared.
TEST_F(BaseTest, ServeAnswerAndClosingStep) {
  struct {
    std::function<void(Probe*)> body;
    int status;
    std::string json;
  } cases[] = {
      {[](Probe* p) {
         common::MorlaDataRsp r;
         r.MorlaData_.UserId = "u";
         p->ServeAnswer(r);
       },
       0, ""},
      {[](Probe* p) {
         common::MorlaDataRsp r;
         r.MorlaData_.TrafficUp = 5;  // dropped from an error answer
         r.Error = common::kErrParam;
         p->SetRspCode(400);
         p->SetRspCode(500);  // only the first status counts
         p->ServeAnswer(r);
       },
       400, R"({"errno":158})"},
      {[](Probe* p) {
         common::TotalRsp r;
         // The field filled before the throw must not show in the answer: an error is served as
         // the bare errno.
         p->RunHandler(r, [&] {
           r.DtStart = "x";
           throw std::runtime_error("broken row");
         });
       },
       500, R"({"errno":182})"},
      {[](Probe* p) {
         common::TotalRsp r;
         // An int is no std::exception, so the catch-all branch takes it. Its 500 comes after the
         // 401 and has no effect.
         p->RunHandler(r, [&] {
           p->SetRspCode(401);
           throw 7;
         });
       },
       401, R"({"errno":182})"},
  };
  for (auto& c : cases) {
    Probe::body = c.body;
    testing_util::LogCapture log;
    web::Response rsp = Call("/probe");
    EXPECT_EQ(rsp.status, c.status);
    EXPECT_EQ(rsp.content_type, "application/json; charset=utf-8");
    if (!c.json.empty()) {
      EXPECT_EQ(rsp.body, c.json);
    }
    // Only the std::exception case has a text to log; the thrown int also answers 182, but with
    // status 401.
    if (c.json == R"({"errno":182})" && c.status == 500) {
      EXPECT_TRUE(log.Contains("broken row"));
    }
  }
}

TEST_F(BaseTest, FinishTracesTheFirst256BytesWhenAsked) {
  common::MorlaDataRsp r;
  r.MorlaData_.UserId = std::string(300, 'u');
  // The lambda refers to the local r and stays in the static after this test ends, so each test
  // that uses the probe sets its own body first.
  Probe::body = [&](Probe* p) { p->ServeAnswer(r); };
  std::string full = utils::EncodeValue(r);
  // With a shorter text the cut at 256 bytes would go untested.
  ASSERT_GT(full.size(), 256u);
  {
    testing_util::LogCapture log;
    Call("/probe");
    EXPECT_FALSE(log.Contains("[http rsp]"));
  }
  ShowRspBody = true;
  testing_util::LogCapture log;
  Call("/probe");
  EXPECT_EQ(log.Texts(LogLevel::kTrace),
            std::vector<std::string>{"[http rsp]: " + full.substr(0, 256) + " ..."});
}

TEST_F(BaseTest, FetchJsonBody) {
  // Serves whatever j holds after the call, so the answer shows whether the body replaced the
  // starting value.
  Probe::body = [](Probe* p) {
    utils::Json j = "unchanged";
    utils::Error err = p->FetchJsonBody(&j);
    common::IndexRsp r;
    if (!err.ok()) r.Error = 1;
    p->SetJsonData(j);
    p->ServeJSON();
  };
  web::Request req;
  EXPECT_EQ(Call("/probe", req).body, R"("unchanged")");
  req.body = R"({"a":[1,"<"]})";
  // The encoder writes "<" as an escape, so the answer differs from the request body though the
  // value is the same.
  EXPECT_EQ(Call("/probe", req).body, R"({"a":[1,"\u003c"]})");
  req.body = "{bad";
  testing_util::LogCapture log;
  // A body that does not parse leaves the value as it was, just as an empty one does; only the log
  // tells them apart here.
  EXPECT_EQ(Call("/probe", req).body, R"("unchanged")");
  EXPECT_EQ(log.Texts(LogLevel::kError).size(), 2u);  // auth-type line and the decode error
}

}  // namespace
}  // namespace orvane::biz
