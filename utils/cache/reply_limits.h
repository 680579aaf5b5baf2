// Limits on one Redis reply, for every reader of the process: a bulk string
// of at most kMaxReplyBulk bytes, an array of at most kMaxReplyElements
// elements, arrays nested at most kMaxReplyDepth deep. A server that passes
// them (hostile, or broken) would otherwise have its reply buffered without
// bound; the connection is dropped instead, as after a protocol error.
#pragma once

#include <hiredis/hiredis.h>

#include <cstddef>

namespace cache {

inline constexpr size_t kMaxReplyBulk = 64u << 20;
inline constexpr int kMaxReplyElements = 1 << 20;
inline constexpr int kMaxReplyDepth = 4;

// A reply parser that fails (as on a protocol error) on an array past
// kMaxReplyElements or kMaxReplyDepth. Null when out of memory.
redisReader* NewLimitedReader();
// Makes a context's own parser fail the same way.
void LimitReplies(redisContext* ctx);
// False when what r holds unparsed cannot be one reply within the limits: a
// bulk string announced longer than kMaxReplyBulk, or more bytes buffered
// than such a string takes. Check after each feed; false: drop the
// connection.
bool WithinReplyLimits(const redisReader* r);

}  // namespace cache
