// DoAuth against a local stand-in for the authentication service.
#include <gtest/gtest.h>

#include "orvane/common/common.h"
#include "orvane/tests/auth_stand_in.h"
#include "orvane/tests/http_client.h"
#include "utils/testing/testing.h"

namespace orvane::common {
namespace {

// Each case gets a server of its own that answers with the given status and body. Acceptance takes
// status 200 and the number 1 in "ret": the text "1", another number, an unreadable body or a 500
// with a good body all refuse.
TEST(DoAuthTest, AcceptsOnlyRetOne) {
  struct {
    int status;
    std::string body;
    bool accepted;
  } cases[] = {
      {200, R"({"errno":0,"ret":1})", true},
      {200, R"({"ret":1})", true},
      {200, R"({"errno":0,"ret":0})", false},
      {200, R"({"ret":"1"})", false},
      {200, R"({"ret":2})", false},
      {200, "", false},
      {200, "not json", false},
      {200, "[1]", false},
      {500, R"({"errno":0,"ret":1})", false},
      {401, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    orvane_test::StandIn auth([&] { return std::make_pair(c.status, c.body); });
    URL_AUTH_MORLA = auth.Url();
    // Has to exist before the call to catch what it logs; the token's secret part must not appear
    // there, whatever the outcome.
    testing_util::LogCapture log;
    EXPECT_EQ(DoAuth(1, "1001_secretvalue"), c.accepted);
    EXPECT_FALSE(log.Contains("secretvalue"));
    auto requests = auth.Requests();
    // Exactly one request also shows that a refusal is not retried, and the assertion guards
    // requests[0] below.
    ASSERT_EQ(requests.size(), 1u);
    // The four headers, in this order, canonical names.
    std::vector<std::pair<std::string, std::string>> ours;
    // Keeps only the headers under test, since an HTTP client adds others such as Host; order and
    // repeats still count.
    for (const auto& h : requests[0]) {
      if (h.first == "X-Us-Authtype" || h.first == "X-Us-Token" || h.first == "Accept-Language" ||
          h.first == "Time-Zone") {
        ours.push_back(h);
      }
    }
    EXPECT_EQ(ours, (orvane_test::Headers{{"X-Us-Authtype", "1"},
                                          {"X-Us-Token", "1001_secretvalue"},
                                          {"Accept-Language", ""},
                                          {"Time-Zone", ""}}));
  }
}

TEST(DoAuthTest, UnreachableServiceRefuses) {
  unsigned short port;
  {
    // Lives only long enough to obtain a port; once the scope ends nothing listens there and the
    // connection fails.
    orvane_test::StandIn gone([] { return std::make_pair(200, std::string()); });
    port = gone.Port();
  }
  URL_AUTH_MORLA = "http://127.0.0.1:" + std::to_string(port) + "/auth";
  EXPECT_FALSE(DoAuth(2, "a_b_c_d"));
}

TEST(DoAuthTest, CallsOfAThreadShareAConnection) {
  orvane_test::AuthStandIn auth;
  URL_AUTH_MORLA = auth.Url();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(DoAuth(1, "1001_x")) << i;
  EXPECT_EQ(auth.Connections(), 1);
  // A service that closed the idle connection meanwhile costs a new one, not
  // a refusal.
  orvane_test::AuthStandInOptions opts;
  // The server closes after each answer, so three accepted calls need three connections.
  opts.drop_after_answer = true;
  orvane_test::AuthStandIn dropping(opts);
  URL_AUTH_MORLA = dropping.Url();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(DoAuth(1, "1001_x")) << i;
    // Gives the close time to arrive, so that the next call meets a connection already closed
    // while idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(dropping.Connections(), 3);
}

}  // namespace
}  // namespace orvane::common
