// The address check of the private real-time route.
#include <array>
#include <boost/asio/ip/address.hpp>
#include <shared_mutex>
#include <string_view>

#include "orvane/common/common.h"

namespace orvane::common {

namespace {

// Decides whether a caller's address falls in one of the allowed ranges. Addresses and ranges are
// all brought to 16 bytes, IPv4 as ::ffff:a.b.c.d, so one masked comparison serves both families.
// ParseAllowList splits and checks a comma-separated text, SetPrivateAllow swaps a list in under
// the exclusive lock, and IsPrivateCaller parses the entries again on each call under the shared
// one.
struct Range {
  std::array<unsigned char, 16> bytes{};
  int prefix = 0;  // bits, over the 16-byte (IPv6 or IPv4-mapped) form
};

bool ToBytes(std::string_view text, std::array<unsigned char, 16>* out, bool* v4) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return false;
  if (addr.is_v4()) {
    *out = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, addr.to_v4()).to_bytes();
    *v4 = true;
  } else {
    *out = addr.to_v6().to_bytes();
    *v4 = false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ParseRange(std::string_view text, Range* r) {
  text = Trim(text);
  size_t slash = text.find('/');
  bool v4 = false;
  if (!ToBytes(text.substr(0, slash), &r->bytes, &v4)) return false;
  int max = v4 ? 32 : 128;
  int bits = max;
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    // At most three digits keep bits at 999 or below, so the sum can't overflow before the check
    // against max.
    if (digits.empty() || digits.size() > 3) return false;
    bits = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      bits = bits * 10 + (c - '0');
    }
    if (bits > max) return false;
  }
  r->prefix = v4 ? bits + 96 : bits;
  return true;
}

bool InRange(const std::array<unsigned char, 16>& a, const Range& r) {
  int bits = r.prefix;
  for (size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a[i] & mask) != (r.bytes[i] & mask)) return false;
  }
  return true;
}

// Guards PrivateAllow against SetPrivateAllow.
std::shared_mutex& AllowMu() {
  static std::shared_mutex mu;
  return mu;
}

}  // namespace

void SetPrivateAllow(std::vector<std::string> ranges) {
  std::unique_lock lock(AllowMu());
  PrivateAllow = std::move(ranges);
}

bool IsPrivateCaller(const std::string& remote_ip) {
  std::array<unsigned char, 16> addr{};
  bool v4 = false;
  std::string_view ip = remote_ip;
  if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  if (!ToBytes(ip, &addr, &v4)) return false;
  std::shared_lock lock(AllowMu());
  for (const auto& text : PrivateAllow) {
    Range r;
    // An entry that doesn't parse matches nothing and the search goes on; an empty list refuses
    // everyone.
    if (ParseRange(text, &r) && InRange(addr, r)) return true;
  }
  return false;
}

// *out is replaced only once every item has parsed. Empty items are dropped, so an empty text
// gives an empty list.
utils::Error ParseAllowList(const std::string& text, std::vector<std::string>* out) {
  std::vector<std::string> items;
  std::string_view rest = text;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = Trim(rest.substr(0, comma));
    if (!item.empty()) {
      Range r;
      if (!ParseRange(item, &r))
        return utils::Error("private_allow: bad range '" + std::string(item) + "'");
      items.emplace_back(item);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  *out = std::move(items);
  return utils::Error();
}

}  // namespace orvane::common
