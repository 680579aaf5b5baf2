// The answer head for the cases the end-to-end answers seldom reach: a 304,
// further header lines, no content type, the connection field of each
// version, and which answers carry their body.
#include "orvane/web/response_head.h"

#include <gtest/gtest.h>

namespace orvane::web {
namespace {

// Runs each row through WriteResponseHead and SendsBody. The head is compared as one whole string,
// so a line out of order, a missing space or a wrong line end fails the row.
TEST(ResponseHeadTest, Table) {
  struct Case {
    const char* name;
    std::string method;
    // 0 is an answer with no status set, expected to go out as 200.
    int status;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    // Major version times ten plus the minor: 10 is HTTP/1.0, 11 is HTTP/1.1.
    unsigned version;
    bool keep_alive;
    std::string head;
    // What SendsBody must return. It can be false while the head still names a length, as in the
    // HEAD row.
    bool body;
  } cases[] = {
      {"unset status is 200, no type is text",
       "GET",
       0,
       "",
       {},
       11,
       true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 4\r\n\r\n",
       true},
      {"1.1 closing",
       "GET",
       404,
       "text/plain",
       {},
       11,
       false,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nConnection: close\r\n"
       "Content-Length: 4\r\n\r\n",
       true},
      {"1.0 kept alive",
       "GET",
       200,
       "application/json",
       {},
       10,
       true,
       "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nConnection: keep-alive\r\n"
       "Content-Length: 4\r\n\r\n",
       true},
      {"1.0 closing is its default",
       "GET",
       200,
       "application/json",
       {},
       10,
       false,
       "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4\r\n\r\n",
       true},
      {"further lines in order, before Connection",
       "GET",
       503,
       "application/json",
       {{"Retry-After", "1"}, {"ETag", "\"x\""}},
       11,
       false,
       "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
       "Retry-After: 1\r\nETag: \"x\"\r\nConnection: close\r\nContent-Length: 4\r\n\r\n",
       true},
      {"304: no length, no body",
       "GET",
       304,
       "text/css",
       {{"ETag", "\"x\""}},
       11,
       true,
       "HTTP/1.1 304 Not Modified\r\nContent-Type: text/css\r\nETag: \"x\"\r\n\r\n",
       false},
      {"HEAD: the length of the body not sent",
       "HEAD",
       200,
       "text/plain",
       {},
       11,
       true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\n",
       false},
  };
  for (const Case& c : cases) {
    Exchange ex;
    ex.req.method = c.method;
    ex.rsp.status = c.status;
    ex.rsp.content_type = c.content_type;
    ex.rsp.headers = c.headers;
    // Four bytes, hence the Content-Length of 4 in the rows that have one. The 304 and HEAD rows
    // get the body too, so their false comes from the status or the method, not from an empty
    // body.
    ex.rsp.body = "body";
    ex.version = c.version;
    ex.keep_alive = c.keep_alive;
    // Not empty, so that a head appended to the old text instead of replacing it would fail the
    // comparison.
    std::string head = "left over from the last answer";
    WriteResponseHead(ex, &head);
    // A mismatch does not end the loop: the remaining rows still run, and the name tells which one
    // failed.
    EXPECT_EQ(head, c.head) << c.name;
    EXPECT_EQ(SendsBody(ex), c.body) << c.name;
  }
}

}  // namespace
}  // namespace orvane::web
