// UTF-8 decoding shared by Substring and JsonEncode.
//
// DecodeRune reads one code point at text[i]: on a valid sequence it stores
// the code point and returns the sequence's length; on an invalid byte
// (overlong form, surrogate, value beyond U+10FFFF, truncated or stray byte)
// it stores U+FFFD and returns 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

inline constexpr char32_t kRuneError = 0xFFFD;

size_t DecodeRune(std::string_view text, size_t i, char32_t* rune);
void AppendRune(std::string* out, char32_t rune);

}  // namespace utils
