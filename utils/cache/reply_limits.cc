#include "utils/cache/reply_limits.h"

#include <cstdlib>

namespace cache {
namespace {

// hiredis's own object functions, taken once from a reader it made.
redisReplyObjectFunctions Defaults() {
  redisReader* r = redisReaderCreate();
  if (r == nullptr) std::abort();  // out of memory at the first reply parser
  redisReplyObjectFunctions fns = *r->fn;
  redisReaderFree(r);
  return fns;
}

const redisReplyObjectFunctions& DefaultFunctions() {
  static const redisReplyObjectFunctions fns = Defaults();
  return fns;
}

// A null object makes the reader fail.
void* LimitedArray(const redisReadTask* task, int elements) {
  int depth = 1;
  for (const redisReadTask* p = task->parent; p != nullptr; p = p->parent) ++depth;
  if (elements > kMaxReplyElements || depth > kMaxReplyDepth) return nullptr;
  return DefaultFunctions().createArray(task, elements);
}

redisReplyObjectFunctions* LimitedFunctions() {
  static redisReplyObjectFunctions fns = [] {
    redisReplyObjectFunctions f = DefaultFunctions();
    f.createArray = LimitedArray;
    return f;
  }();
  return &fns;
}

// Bulk header lines are "$<digits>\r\n": 24 bytes cover any length.
constexpr size_t kHeaderBytes = 24;

}  // namespace

redisReader* NewLimitedReader() { return redisReaderCreateWithFunctions(LimitedFunctions()); }

void LimitReplies(redisContext* ctx) {
  if (ctx != nullptr && ctx->reader != nullptr) ctx->reader->fn = LimitedFunctions();
}

bool WithinReplyLimits(const redisReader* r) {
  if (r->buf == nullptr || r->pos >= r->len) return true;
  const size_t pending = r->len - r->pos;
  if (pending > kMaxReplyBulk + 2 * kHeaderBytes) return false;
  // The element being read: a bulk string whose type byte is taken already
  // has its length next.
  if (r->ridx < 0 || r->rstack[r->ridx].type != REDIS_REPLY_STRING) return true;
  const char* p = r->buf + r->pos;
  size_t length = 0;
  for (size_t i = 0; i < pending && i < kHeaderBytes && p[i] >= '0' && p[i] <= '9'; ++i) {
    length = length * 10 + static_cast<size_t>(p[i] - '0');
    if (length > kMaxReplyBulk) return false;
  }
  return true;
}

}  // namespace cache
