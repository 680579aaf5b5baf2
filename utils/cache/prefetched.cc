#include "utils/cache/prefetched.h"

namespace cache {
namespace {

// The value of the innermost AheadScope of this thread (see prefetched.h).
thread_local const Prefetched* t_ahead = nullptr;

}  // namespace

AheadScope::AheadScope(const Prefetched* value) : outer_(t_ahead) { t_ahead = value; }

AheadScope::~AheadScope() { t_ahead = outer_; }

const Prefetched* AheadScope::Current() { return t_ahead; }

}  // namespace cache
