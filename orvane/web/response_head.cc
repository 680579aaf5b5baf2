/*
 * Builds an answer's head by appending to one string, and decides whether a body follows it. Both
 * functions take the status from AnswerStatus, so a 304 loses its length and its body together.
 */
#include "orvane/web/response_head.h"

#include <boost/beast/http/status.hpp>

namespace orvane::web {

namespace http = boost::beast::http;

bool SendsBody(const Exchange& ex) {
  return ex.req.method != "HEAD" && AnswerStatus(ex.rsp) != 304;
}

void WriteResponseHead(const Exchange& ex, std::string* head) {
  const Response& rsp = ex.rsp;
  const unsigned status = AnswerStatus(rsp);
  // The version's digits are taken apart below: 11 / 10 gives the 1 before the dot, 11 % 10 the 1
  // after it.
  head->clear();
  *head += "HTTP/";
  *head += static_cast<char>('0' + ex.version / 10 % 10);
  *head += '.';
  *head += static_cast<char>('0' + ex.version % 10);
  *head += ' ';
  *head += std::to_string(status);
  *head += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  head->append(reason.data(), reason.size());
  *head += "\r\nContent-Type: ";
  *head += rsp.content_type.empty() ? "text/plain; charset=utf-8" : rsp.content_type;
  for (const auto& [name, value] : rsp.headers) {
    *head += "\r\n";
    *head += name;
    *head += ": ";
    *head += value;
  }
  if (ex.version >= 11 && !ex.keep_alive) *head += "\r\nConnection: close";
  if (ex.version < 11 && ex.keep_alive) *head += "\r\nConnection: keep-alive";
  // A HEAD answer passes here too, so it states the length of the body it leaves out.
  if (status != 304) {
    *head += "\r\nContent-Length: ";
    *head += std::to_string(rsp.body.size());
  }
  *head += "\r\n\r\n";
}

}  // namespace orvane::web
