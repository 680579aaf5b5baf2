// The console's files (orvane/console/assets/), compiled into the program:
// the table is generated at build time by embed_assets.cmake. A request's
// path is only ever compared with these names; no file is opened to answer.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace orvane::console {

struct Asset {
  std::string_view name;          // relative to assets/, "/" separated
  std::string_view content_type;  // by extension
  std::string_view etag;          // strong: quoted SHA-256 prefix of the bytes
  const unsigned char* data;      // size bytes (one 0 byte past them)
  size_t size;

  std::string_view Bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

// Every asset, sorted by name.
std::span<const Asset> Assets();

}  // namespace orvane::console
