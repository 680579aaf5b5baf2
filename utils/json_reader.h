// JsonReader: reads a JSON text token by token, for the shapes the system
// itself writes: objects, arrays, strings without escapes or control bytes,
// integers within int64, null. On anything else (other values, escapes,
// invalid UTF-8, malformed text) the reader gives up: Failed() turns true
// and every later call returns false. A caller that meets a give-up decodes
// the text the general way (Json::parse), which then accepts or refuses it.
#pragma once

#include <cstdint>
#include <string_view>

namespace utils {

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  bool Failed() const { return failed_; }
  // Gives up on purpose (for a shape the caller does not take); false.
  bool GiveUp() {
    failed_ = true;
    return false;
  }

  // Consumes "{" / "[": false (given up) when the next value is not one.
  bool BeginObject();
  bool BeginArray();
  // The next key of the object begun last; false at its "}" (consumed) or on
  // a give-up. The key's value must be read (or skipped) next.
  bool NextKey(std::string_view* key);
  // Whether the array begun last has another item (false at its "]",
  // consumed, or on a give-up); the item must be read next.
  bool NextItem();

  // Consumes a null and returns true; anything else is left in place.
  bool Null();
  bool Int(int64_t* n);
  bool String(std::string_view* s);  // the bytes between the quotes
  // Consumes a null, an integer or a string.
  bool SkipScalar();
  // True when only whitespace is left; gives up otherwise.
  bool End();

 private:
  void SkipSpace();
  bool Expect(char c);
  std::string_view text_;
  size_t pos_ = 0;
  bool failed_ = false;
  bool first_ = true;  // no key or item read yet at the current level
};

}  // namespace utils
