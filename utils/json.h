// JSON text in the system's own encoding: compact, keys in insertion order
// (nlohmann::ordered_json), "<", ">", "&", U+2028 and U+2029 written as
// \u003c, \u003e, \u0026, \u2028, \u2029, invalid UTF-8 replaced by U+FFFD.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "utils/error.h"

namespace utils {

using Json = nlohmann::ordered_json;

std::string JsonEncode(const Json& value);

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
