// The system's JSON text: a compact writer over ordered_json with its own
// string escaping (see json.h).
#include "utils/json.h"

#include "utils/log.h"
#include "utils/utf8.h"

namespace utils {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void WriteString(std::string* out, const std::string& s) {
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          *out += "\\\"";
          break;
        case '\\':
          *out += "\\\\";
          break;
        case '\n':
          *out += "\\n";
          break;
        case '\r':
          *out += "\\r";
          break;
        case '\t':
          *out += "\\t";
          break;
        case '\b':
          *out += "\\b";
          break;
        case '\f':
          *out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            *out += "\\u00";
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 0xF]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 1) {
      *out += "\xEF\xBF\xBD";  // an invalid byte becomes U+FFFD
    } else if (r == 0x2028 || r == 0x2029) {
      *out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out->append(s, i, n);
    }
    i += n;
  }
  out->push_back('"');
}

void Write(std::string* out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out->push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out->push_back(',');
        first = false;
        WriteString(out, key);
        out->push_back(':');
        Write(out, item);
      }
      out->push_back('}');
      return;
    }
    case Json::value_t::array: {
      out->push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out->push_back(',');
        first = false;
        Write(out, item);
      }
      out->push_back(']');
      return;
    }
    case Json::value_t::string:
      WriteString(out, v.get_ref<const std::string&>());
      return;
    default:  // numbers, booleans, null, binary
      *out += v.dump();
      return;
  }
}

}  // namespace

std::string JsonEncode(const Json& value) {
  std::string out;
  Write(&out, value);
  return out;
}

void LogJsonError(const std::exception& e) { LogError(e.what()); }

}  // namespace utils
