// The head of an answer, byte for byte as an HTTP/1 serializer writes it:
// the status line; Content-Type (text/plain when the answer names none);
// the answer's further header lines in their order; Connection where the
// exchange's keep-alive differs from its version's default; Content-Length,
// except on a 304 (its length would have to be the full answer's); the
// blank line. Plain functions, no I/O.
#pragma once

#include <string>

#include "orvane/web/exchange.h"

namespace orvane::web {

// The status the answer is sent with: 200 when none was set.
inline unsigned AnswerStatus(const Response& rsp) {
  return rsp.status == 0 ? 200 : static_cast<unsigned>(rsp.status);
}

// True when the answer is sent with its body: not to a HEAD request, not on
// a 304.
bool SendsBody(const Exchange& ex);

// Replaces *head with the head of ex's answer.
void WriteResponseHead(const Exchange& ex, std::string* head);

}  // namespace orvane::web
