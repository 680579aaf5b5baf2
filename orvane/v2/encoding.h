// How an answer body leaves: the media type the request accepts (JSON, or
// RFC 4180 CSV), gzip when the request accepts it and the body is worth it,
// and the entity tag with its If-None-Match check. Plain functions, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/web/web.h"

namespace orvane::v2 {

// Bodies shorter than this are sent as they are.
inline constexpr size_t kGzipMinBytes = 1024;

// True when the Accept header asks for text/csv (with a non-zero quality).
bool WantsCsv(const web::Request& req);
// True when Accept-Encoding accepts gzip (or "*") with a non-zero quality.
bool AcceptsGzip(const web::Request& req);

// gzip of text (zlib, default level); nullopt when zlib fails.
std::optional<std::string> Gzip(std::string_view text);

// A strong entity tag ("\"v2-<16 hex digits>\"") of the text.
std::string EntityTag(std::string_view text);
// True when an If-None-Match list names etag (a W/ prefix ignored) or is "*".
bool NoneMatchHits(std::string_view list, std::string_view etag);

// One CSV field: quoted (with doubled quotes) when it holds a comma, a
// quote, CR or LF.
void AppendCsvField(std::string_view field, std::string* out);

}  // namespace orvane::v2
