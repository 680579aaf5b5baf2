// The console's route: assets by name from the embedded table, their
// headers, revalidation by ETag, the switch, and a 304 on a real socket.
#include "orvane/console/console.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "orvane/console/assets.h"
#include "orvane/tests/http_client.h"
#include "orvane/tests/orvane_process.h"
#include "orvane/web/server.h"

namespace orvane::console {
namespace {

std::string HeaderOf(const web::Response& rsp, std::string_view name) {
  for (const auto& [k, v] : rsp.headers) {
    if (k == name) return v;
  }
  return "";
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Add<web::Controller>("/index.html");
    setupConsoleRoute(&router_);
    Enabled = true;
  }
  void TearDown() override { Enabled = true; }

  web::Response Ask(const std::string& path,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    web::Request req;
    req.method = "GET";
    req.target = req.path = path;
    req.headers = std::move(headers);
    web::Response rsp;
    router_.Handle(req, &rsp);
    return rsp;
  }

  web::Router router_;
};

TEST_F(ConsoleTest, PathsAnswerTheirAssetOrNotFound) {
  struct Case {
    const char* path;
    int status;
    const char* type;  // prefix of the Content-Type; "" for none checked
  } cases[] = {
      {"/console/", 200, "text/html; charset=utf-8"},
      {"/console/index.html", 200, "text/html; charset=utf-8"},
      {"/console/app.js", 200, "text/javascript; charset=utf-8"},
      {"/console/console.css", 200, "text/css; charset=utf-8"},
      {"/console/vendor/uPlot.esm.js", 200, "text/javascript; charset=utf-8"},
      {"/console/vendor/uPlot.LICENSE.txt", 200, "text/plain; charset=utf-8"},
      {"/console", 301, ""},
      {"/console/nothing.js", 404, "text/plain"},
      {"/console/vendor/", 404, "text/plain"},
      {"/console/../config/orvane.ini", 404, "text/plain"},
      {"/console/%2e%2e/CMakeLists.txt", 404, "text/plain"},
      {"/console//index.html", 404, "text/plain"},
      {"/console/app.js/", 404, "text/plain"},
      {"/consoles/app.js", 404, "text/plain"},
  };
  const int console_route = static_cast<int>(router_.Paths().size()) - 1;
  EXPECT_EQ(router_.Paths().back(), "/console");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    web::Response rsp = Ask(c.path);
    EXPECT_EQ(rsp.status, c.status);
    EXPECT_TRUE(rsp.content_type.starts_with(c.type)) << rsp.content_type;
    // One metrics entry for every console path, asset or not.
    EXPECT_EQ(rsp.route, console_route);
    if (c.status == 200) {
      EXPECT_FALSE(rsp.body.empty());
      EXPECT_EQ(HeaderOf(rsp, "Content-Security-Policy"), kPolicy);
      EXPECT_EQ(HeaderOf(rsp, "X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(HeaderOf(rsp, "Cache-Control"), "no-cache");
    }
  }
  EXPECT_EQ(HeaderOf(Ask("/console"), "Location"), "/console/");
  EXPECT_EQ(Ask("/console/").body, Ask("/console/index.html").body);
  // Other paths keep the plain 404 of no route.
  EXPECT_EQ(Ask("/consol").route, -1);
}

TEST_F(ConsoleTest, EtagIsStrongAndRevalidates) {
  const web::Response first = Ask("/console/app.js");
  const std::string tag = HeaderOf(first, "ETag");
  ASSERT_EQ(tag.size(), 34u);  // quoted, 32 hex digits
  EXPECT_EQ(tag.front(), '"');
  EXPECT_NE(tag, HeaderOf(Ask("/console/api.js"), "ETag"));
  struct Case {
    std::string if_none_match;
    int status;
  } cases[] = {
      {tag, 304}, {"\"other\", " + tag, 304}, {"W/" + tag, 304},
      {"*", 304}, {"\"other\"", 200},         {tag.substr(0, 20) + "\"", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.if_none_match);
    web::Response rsp = Ask("/console/app.js", {{"If-None-Match", c.if_none_match}});
    EXPECT_EQ(rsp.status, c.status);
    EXPECT_EQ(HeaderOf(rsp, "ETag"), tag);
    EXPECT_EQ(rsp.body.empty(), c.status == 304);
  }
}

// Packed on request, as a representation of its own: its own tag, the same
// bytes once unpacked; small assets and callers that do not ask stay as is.
TEST_F(ConsoleTest, GzipOnRequest) {
  const web::Response plain = Ask("/console/vendor/uPlot.esm.js");
  const web::Response zipped =
      Ask("/console/vendor/uPlot.esm.js", {{"Accept-Encoding", "br, gzip"}});
  EXPECT_EQ(HeaderOf(plain, "Content-Encoding"), "");
  EXPECT_EQ(HeaderOf(zipped, "Content-Encoding"), "gzip");
  EXPECT_EQ(HeaderOf(zipped, "Vary"), "Accept-Encoding");
  EXPECT_LT(zipped.body.size(), plain.body.size() / 2);
  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(plain.body.size() + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zipped.body.data()));
  z.avail_in = static_cast<uInt>(zipped.body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  EXPECT_EQ(out, plain.body);
  const std::string tag = HeaderOf(zipped, "ETag");
  EXPECT_NE(tag, HeaderOf(plain, "ETag"));
  EXPECT_EQ(
      Ask("/console/vendor/uPlot.esm.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", tag}})
          .status,
      304);
  EXPECT_EQ(Ask("/console/vendor/uPlot.esm.js", {{"If-None-Match", tag}}).status, 200);
}

TEST_F(ConsoleTest, SwitchedOffAnswersNotFound) {
  Enabled = false;
  for (const char* path : {"/console/", "/console/app.js", "/console"}) {
    web::Response rsp = Ask(path);
    EXPECT_EQ(rsp.status, 404) << path;
    EXPECT_TRUE(rsp.headers.empty()) << path;
  }
}

// The page may run no inline script or style and load nothing from another
// host: the policy forbids it, and a page that tried would break.
TEST_F(ConsoleTest, OwnAssetsNeedNothingThePolicyForbids) {
  size_t checked = 0;
  for (const Asset& a : Assets()) {
    if (a.name.starts_with("vendor/")) continue;
    SCOPED_TRACE(std::string(a.name));
    const std::string_view text = a.Bytes();
    // Only an SVG namespace may name a host; it is never fetched.
    for (size_t at = text.find("http"); at != std::string_view::npos;
         at = text.find("http", at + 1)) {
      const bool scheme =
          text.substr(at).starts_with("http://") || text.substr(at).starts_with("https://");
      EXPECT_FALSE(scheme && !text.substr(at).starts_with("http://www.w3.org/2000/svg\""))
          << text.substr(at, 40);
    }
    if (a.name.ends_with(".html")) {
      EXPECT_EQ(text.find("<style"), std::string_view::npos);
      EXPECT_EQ(text.find(" style="), std::string_view::npos);
      // No event-handler attributes (onclick= and the like).
      for (size_t at = text.find(" on"); at != std::string_view::npos;
           at = text.find(" on", at + 1)) {
        size_t end = at + 3;
        while (end < text.size() && text[end] >= 'a' && text[end] <= 'z') ++end;
        EXPECT_FALSE(end > at + 3 && end < text.size() && text[end] == '=') << text.substr(at, 20);
      }
      for (size_t at = text.find("<script"); at != std::string_view::npos;
           at = text.find("<script", at + 1)) {
        const size_t end = text.find('>', at);
        EXPECT_NE(text.substr(at, end - at).find(" src="), std::string_view::npos);
        EXPECT_EQ(text.substr(end + 1, 9), "</script>");
      }
    }
    ++checked;
  }
  EXPECT_GE(checked, 5u);
}

// Over a socket a 304 has no body and no Content-Length, and the connection
// goes on to the next request.
TEST_F(ConsoleTest, NotModifiedOnTheWireKeepsTheConnection) {
  web::ServerOptions opts;
  opts.addr = "127.0.0.1:0";
  opts.threads = 1;
  web::Server server(&router_, opts);
  ASSERT_TRUE(server.Start().ok());
  const std::string tag = HeaderOf(Ask("/console/app.js"), "ETag");
  const std::string got = orvane_test::RawExchange(
      server.Port(),
      "GET /console/app.js HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + tag +
          "\r\n\r\nGET /console/format.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const size_t second = got.find("HTTP/1.1 200 OK");
  ASSERT_TRUE(got.starts_with("HTTP/1.1 304 Not Modified\r\n")) << got.substr(0, 200);
  ASSERT_NE(second, std::string::npos) << got.substr(0, 400);
  const std::string first = got.substr(0, second);
  EXPECT_TRUE(first.ends_with("\r\n\r\n")) << first;  // no body
  EXPECT_EQ(first.find("Content-Length"), std::string::npos) << first;
  EXPECT_NE(first.find("ETag: " + tag), std::string::npos) << first;
  EXPECT_NE(got.find("export function bytes", second), std::string::npos);
  server.Stop();
}

// The service: the console is on by default, needs no token, counts under
// "/console" in the metrics; [http] console = false turns it off.
TEST(ConsoleProcessTest, ProfileSwitchAndMetrics) {
  using orvane_test::Get;
  orvane_test::Orvane on;
  ASSERT_TRUE(on.Start()) << on.Output();
  orvane_test::Reply page = Get(on.port(), "/console/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-security-policy"], kPolicy);
  EXPECT_NE(page.body.find("<script type=\"module\" src=\"app.js\"></script>"), std::string::npos);
  EXPECT_EQ(Get(on.port(), "/console/app.js", {{"If-None-Match", page.headers["etag"]}}).status,
            200);  // another file's tag
  EXPECT_EQ(Get(on.port(), "/console/nothing.css").status, 404);
  const std::string metrics = Get(on.port(), "/metrics").body;
  EXPECT_NE(metrics.find("orvane_http_requests_total{route=\"/console\",code=\"200\"} 2"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("orvane_http_requests_total{route=\"/console\",code=\"404\"} 1"),
            std::string::npos)
      << metrics;

  orvane_test::Orvane off;
  off.sections()["http"]["console"] = "false";
  ASSERT_TRUE(off.Start()) << off.Output();
  EXPECT_EQ(Get(off.port(), "/console/").status, 404);
  EXPECT_EQ(Get(off.port(), "/index.html").status, 200);
}

}  // namespace
}  // namespace orvane::console
