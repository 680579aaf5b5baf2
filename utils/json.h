// JSON text in the system's own encoding: compact, keys in insertion order
// (nlohmann::ordered_json), "<", ">", "&", U+2028 and U+2029 written as
// \u003c, \u003e, \u0026, \u2028, \u2029, invalid UTF-8 replaced by U+FFFD.
// JsonWriter is the one encoder; JsonEncode walks a Json tree through it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace utils {

using Json = nlohmann::ordered_json;

// JsonWriter appends JSON text to *out value by value. Keys and values are
// separated by commas as they come; the caller keeps the nesting right.
class JsonWriter {
 public:
  explicit JsonWriter(std::string* out) : out_(out) {}
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);  // the next value belongs to it
  // Key for a key of plain characters only (printable ASCII other than
  // '"', '\\', '<', '>' and '&'), which need no escaping: written as it is.
  void PlainKey(std::string_view key);
  // Room for about n more bytes, for a caller that knows the size to come.
  void Reserve(size_t n) { out_->reserve(out_->size() + n); }
  void Int(int64_t n);
  void Uint(uint64_t n);
  void Bool(bool b);
  void Null();
  void String(std::string_view s);
  // A Json tree, whole (a floating-point number as nlohmann writes it).
  void Value(const Json& value);

 private:
  void Separate();
  std::string* out_;
  bool comma_ = false;  // a value was written at this level
};

// The encoding of a Json tree: JsonWriter::Value into a new text.
std::string JsonEncode(const Json& value);

// EncodeValue: the encoding of value, streamed through its WriteJson when it
// has one (found by argument-dependent lookup), else through a Json tree.
template <class T>
std::string EncodeValue(const T& value) {
  if constexpr (requires(JsonWriter & w) { WriteJson(w, value); }) {
    std::string out;
    out.reserve(512);
    JsonWriter w(&out);
    WriteJson(w, value);
    return out;
  } else {
    return JsonEncode(Json(value));
  }
}

// Logs an encoder failure at error level (used by ObjToStr).
void LogJsonError(const std::exception& e);

// ObjToStr: the encoding of any value convertible to Json; empty text for a
// null value; on an encoder failure logs it at error level, empty text.
template <class T>
std::string ObjToStr(const T& value) {
  try {
    Json j = value;
    if (j.is_null()) return "";
    return JsonEncode(j);
  } catch (const std::exception& e) {
    LogJsonError(e);
    return "";
  }
}

}  // namespace utils
