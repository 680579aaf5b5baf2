// The system's JSON text: one compact writer with its own string escaping,
// which also writes ordered_json trees (see json.h).
#include "utils/json.h"

#include <charconv>

#include "utils/log.h"
#include "utils/utf8.h"

namespace utils {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable ASCII that stands for itself in a JSON text.
bool Plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Alternates between runs of plain bytes, copied in one append, and single characters that need a
// decision: ASCII ones are escaped here, the others go through DecodeRune. i moves past a whole
// character each time, so a valid multi-byte one is not split.
void WriteString(std::string* out, std::string_view s) {
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t plain = i;
    while (plain < s.size() && Plain(static_cast<unsigned char>(s[plain]))) ++plain;
    if (plain > i) {  // a run of plain bytes in one append
      out->append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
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
    // c is at least 0x80 here and no valid character of that kind is one byte long, so a length of
    // 1 marks a bad byte. Each such byte gets its own replacement character.
    size_t n = DecodeRune(s, i, &r);
    if (n == 1) {
      *out += "\xEF\xBF\xBD";  // an invalid byte becomes U+FFFD
    } else if (r == 0x2028 || r == 0x2029) {
      *out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out->append(s.data() + i, n);
    }
    i += n;
  }
  out->push_back('"');
}

template <class Int>
void WriteNumber(std::string* out, Int n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;  // 24 bytes hold every 64-bit integer
  out->append(buf, end);
}

}  // namespace

std::string JsonEncode(const Json& value) {
  std::string out;
  out.reserve(256);
  JsonWriter w(&out);
  w.Value(value);
  return out;
}

void LogJsonError(const std::exception& e) { LogError(e.what()); }

// The object is itself a value, so it may need a comma before it; inside, the flag starts over so
// that the first key gets none.
void JsonWriter::BeginObject() {
  Separate();
  out_->push_back('{');
  comma_ = false;
}

// One flag serves all levels: a closed object counts as a value written at the level around it, so
// true is right whatever was inside, even for {}.
void JsonWriter::EndObject() {
  out_->push_back('}');
  comma_ = true;
}

void JsonWriter::BeginArray() {
  Separate();
  out_->push_back('[');
  comma_ = false;
}

void JsonWriter::EndArray() {
  out_->push_back(']');
  comma_ = true;
}

// Clearing the flag after the colon keeps the value's own Separate from putting a comma between
// key and value.
void JsonWriter::Key(std::string_view key) {
  Separate();
  WriteString(out_, key);
  out_->push_back(':');
  comma_ = false;
}

void JsonWriter::PlainKey(std::string_view key) {
  Separate();
  out_->push_back('"');
  out_->append(key);
  out_->append("\":", 2);
  comma_ = false;
}

void JsonWriter::Int(int64_t n) {
  Separate();
  WriteNumber(out_, n);
  comma_ = true;
}

void JsonWriter::Uint(uint64_t n) {
  Separate();
  WriteNumber(out_, n);
  comma_ = true;
}

void JsonWriter::Bool(bool b) {
  Separate();
  *out_ += b ? "true" : "false";
  comma_ = true;
}

void JsonWriter::Null() {
  Separate();
  *out_ += "null";
  comma_ = true;
}

void JsonWriter::String(std::string_view s) {
  Separate();
  WriteString(out_, s);
  comma_ = true;
}

void JsonWriter::Value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      BeginObject();
      for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
        Key(key);
        Value(item);
      }
      return EndObject();
    case Json::value_t::array:
      BeginArray();
      for (const auto& item : v) Value(item);
      return EndArray();
    case Json::value_t::string:
      return String(v.get_ref<const std::string&>());
    case Json::value_t::number_integer:
      return Int(v.get<Json::number_integer_t>());
    // Kept apart from the signed case because values above the int64 range live here: read as
    // int64, 18446744073709551615 would come out as -1.
    case Json::value_t::number_unsigned:
      return Uint(v.get<Json::number_unsigned_t>());
    case Json::value_t::boolean:
      return Bool(v.get<bool>());
    case Json::value_t::null:
      return Null();
    default:  // floating-point numbers, binary
      // dump returns finished text without passing through the other methods, so the comma before
      // it and the flag after it are handled here.
      Separate();
      *out_ += v.dump();
      comma_ = true;
      return;
  }
}

// Leaves the flag for its callers to set. In [1,2] it is false after "[" and true after 1, so the
// one comma goes before 2.
void JsonWriter::Separate() {
  if (comma_) out_->push_back(',');
}

}  // namespace utils
