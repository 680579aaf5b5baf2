#include "orvane/controllers/biz/args_memo.h"

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace orvane::biz {

namespace {

constexpr size_t kSlots = 256;  // a power of two; some 90 KiB per thread

struct Slot {
  const void* route = nullptr;  // null: empty
  std::string root_user_id;
  std::string query;
  KeptArgs kept;
};

size_t slotOf(const void* route, const std::string& root_user_id, const std::string& query) {
  size_t h = std::hash<std::string_view>{}(query);
  h ^= std::hash<std::string_view>{}(root_user_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<const void*>{}(route) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h & (kSlots - 1);
}

// The calling thread's slots, made at its first use.
std::vector<Slot>& slots() {
  thread_local std::unique_ptr<std::vector<Slot>> mine;
  if (!mine) mine = std::make_unique<std::vector<Slot>>(kSlots);
  return *mine;
}

}  // namespace

const KeptArgs* FindArgs(const void* route, const std::string& root_user_id,
                         const std::string& query) {
  const Slot& s = slots()[slotOf(route, root_user_id, query)];
  if (s.route != route || s.query != query || s.root_user_id != root_user_id) return nullptr;
  return &s.kept;
}

void KeepArgs(const void* route, const std::string& root_user_id, const std::string& query,
              const RouteArgs& args, const std::string& key) {
  Slot& s = slots()[slotOf(route, root_user_id, query)];
  s.route = route;
  s.root_user_id = root_user_id;
  s.query = query;
  s.kept.args = args;
  s.kept.key = key;
}

}  // namespace orvane::biz
