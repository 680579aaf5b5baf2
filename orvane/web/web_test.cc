// Router::Handle driven without sockets, and the request accessors.
#include "orvane/web/web.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvane::web {
namespace {

// Records the order of the steps it runs through.
std::vector<std::string>* g_steps = nullptr;

// Logs each step to g_steps, which must be set before a request runs, and echoes the decoded "q"
// so that a case can check the query and the JSON body together.
class StepController : public Controller {
 public:
  void Prepare() override { g_steps->push_back("prepare"); }
  void Get() override {
    g_steps->push_back("get");
    SetJsonData(utils::Json{{"q", Ctx().Query("q")}});
    ServeJSON();
  }
  void Finish() override { g_steps->push_back("finish"); }
};

class ThrowingController : public Controller {
 public:
  void Get() override {
    // A status set before the throw shows that the 500 replaces it, although SetStatus by itself
    // lets the first code stand.
    SetStatus(201);
    throw std::runtime_error("boom");
  }
};

class WebRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_steps = &steps_;
    // The filter writes to steps_ directly, so a case shows that filters run even for paths that
    // end in 404.
    router_.AddFilter("/*", [this](const Request& r) { steps_.push_back("filter " + r.target); });
    router_.Add<StepController>("/a/b");
    // The base class itself is the controller here, which exercises the default Get and its 405.
    router_.Add<Controller>("/no-get");
    router_.Add<ThrowingController>("/throw");
  }
  // steps_ goes away with the fixture, so the global pointer must not outlive it.
  void TearDown() override { g_steps = nullptr; }

  Response Run(const std::string& method, const std::string& target) {
    Request req;
    req.method = method;
    req.target = target;
    // Without a "?" the position is npos, substr takes the whole target as the path, and query
    // stays empty.
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    Response rsp;
    router_.Handle(req, &rsp);
    return rsp;
  }

  Router router_;
  std::vector<std::string> steps_;
};

TEST_F(WebRouterTest, StepsStatusesAndBodies) {
  // Status 0 in the first case is the success value: ServeJSON sets no status, and the router
  // leaves it unset. The "/throw" case lists just the filter because its controller records no
  // steps.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::vector<std::string> steps;
  } cases[] = {
      {"GET",
       "/a/b?q=x%20y+z",
       0,
       R"({"q":"x y z"})",
       {"filter /a/b?q=x%20y+z", "prepare", "get", "finish"}},
      {"POST", "/a/b", 405, "Method Not Allowed", {"filter /a/b", "prepare", "finish"}},
      {"HEAD", "/a/b", 405, "Method Not Allowed", {"filter /a/b", "prepare", "finish"}},
      {"BREW", "/a/b", 405, "Method Not Allowed", {"filter /a/b", "prepare", "finish"}},
      {"GET", "/a/b/extra", 404, "Not Found", {"filter /a/b/extra"}},
      {"GET", "/A/b", 404, "Not Found", {"filter /A/b"}},
      {"GET", "/no-get", 405, "Method Not Allowed", {"filter /no-get"}},
      {"GET", "/throw", 500, "Internal Server Error", {"filter /throw"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The cases share one fixture, so steps left by the case before would otherwise show up in
    // this one.
    steps_.clear();
    Response rsp = Run(c.method, c.target);
    EXPECT_EQ(rsp.status, c.status);
    EXPECT_EQ(rsp.body, c.body);
    EXPECT_EQ(steps_, c.steps);
    EXPECT_EQ(rsp.content_type,
              c.status == 0 ? "application/json; charset=utf-8" : "text/plain; charset=utf-8");
  }
}

// A prefix route takes the paths that begin with it and are no exact
// route's, whichever was added first.
TEST(WebRouterPrefixTest, ExactRoutesComeFirst) {
  Router router;
  router.AddPrefix("/a", [] { return std::make_unique<Controller>(); });
  router.Add<Controller>("/a/b");
  router.AddPrefix("/c/", [] { return std::make_unique<Controller>(); });
  // "/a/b" gets 1 although the prefix "/a" was added earlier, while "/ab" gets 0 because a prefix
  // need not end at a slash. "/c" lacks the slash of "/c/", so it matches nothing and the route
  // stays -1.
  struct Case {
    const char* path;
    int route;
  } cases[] = {{"/a/b", 1}, {"/a", 0},   {"/a/b/c", 0}, {"/ab", 0},
               {"/c/", 2},  {"/c/d", 2}, {"/c", -1},    {"/", -1}};
  EXPECT_EQ(router.Paths(), (std::vector<std::string>{"/a", "/a/b", "/c/"}));
  for (const Case& c : cases) {
    Request req;
    req.method = "GET";
    req.target = req.path = c.path;
    Response rsp;
    router.Handle(req, &rsp);
    // The controllers here answer 405 to GET; the route index is what tells the matches apart.
    EXPECT_EQ(rsp.route, c.route) << c.path;
  }
}

TEST(WebRequestTest, HeadersInAnyCaseAndDecodedQuery) {
  Request req;
  req.headers = {{"X-Us-Token", "t1"}, {"x-us-token", "t2"}, {"Empty", ""}};
  // The keys cover a repeated name, one without "=", a bad escape, an escaped name ("%61%62" is
  // "ab") and a "+" inside a name.
  req.query = "a=1&b=%E4%B8%AD&a=2&c&d=%zz&%61%62=k&e=1+2%2B3&x+y=s";
  EXPECT_EQ(req.Header("x-us-token"), "t1");
  EXPECT_EQ(req.Header("X-US-TOKEN"), "t1");
  EXPECT_EQ(req.Header("empty"), "");
  EXPECT_EQ(req.Header("missing"), std::nullopt);
  EXPECT_EQ(req.Query("a"), "1");  // first value counts
  EXPECT_EQ(req.Query("b"), "中");
  EXPECT_EQ(req.Query("c"), "");
  EXPECT_EQ(req.Query("d"), "%zz");  // a bad escape stays as it is
  EXPECT_EQ(req.Query("ab"), "k");
  EXPECT_EQ(req.Query("e"), "1 2+3");
  EXPECT_EQ(req.Query("zz"), "");
  EXPECT_EQ(req.Query("x y"), "s");
  // The stored key decodes to "x y" while the name asked for is compared as given, so the raw
  // spelling finds nothing.
  EXPECT_EQ(req.Query("x+y"), "");
}

}  // namespace
}  // namespace orvane::web
