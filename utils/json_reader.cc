/*
 * Scans the text once from left to right with a single position. A caller opens an object or
 * array, alternates NextKey or NextItem with a call that reads the value, and finishes with End,
 * which catches text left over. Once a call gives up, later ones return false, so a false from
 * NextKey or NextItem means either the end or a failure, and Failed tells them apart.
 */
#include "utils/json_reader.h"

#include <charconv>

#include "utils/utf8.h"

namespace utils {

void JsonReader::SkipSpace() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

bool JsonReader::Expect(char c) {
  if (failed_) return false;
  SkipSpace();
  if (pos_ >= text_.size() || text_[pos_] != c) return GiveUp();
  ++pos_;
  return true;
}

bool JsonReader::BeginObject() {
  if (!Expect('{')) return false;
  first_ = true;
  return true;
}

bool JsonReader::BeginArray() {
  if (!Expect('[')) return false;
  first_ = true;
  return true;
}

bool JsonReader::NextKey(std::string_view* key) {
  if (failed_) return false;
  SkipSpace();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    first_ = false;  // the object is a finished value of the level around it
    return false;
  }
  // In {"a":1,} the comma is taken here and String then gives up at "}", so a trailing comma is
  // refused.
  if (!first_ && !Expect(',')) return false;
  first_ = false;
  return String(key) && Expect(':');
}

bool JsonReader::NextItem() {
  if (failed_) return false;
  SkipSpace();
  if (pos_ < text_.size() && text_[pos_] == ']') {
    ++pos_;
    first_ = false;
    return false;
  }
  if (!first_ && !Expect(',')) return false;
  first_ = false;
  return true;
}

bool JsonReader::Null() {
  if (failed_) return false;
  SkipSpace();
  if (text_.substr(pos_, 4) != "null") return false;
  pos_ += 4;
  return true;
}

bool JsonReader::Int(int64_t* n) {
  if (failed_) return false;
  SkipSpace();
  // -?(0|[1-9][0-9]*), not followed by a fraction, an exponent or a digit.
  size_t start = pos_, i = pos_;
  if (i < text_.size() && text_[i] == '-') ++i;
  if (i >= text_.size() || text_[i] < '0' || text_[i] > '9') return GiveUp();
  // A leading 0 must stand alone: in 01 the scan stops after the 0 and the check below gives up at
  // the 1.
  if (text_[i] == '0') {
    ++i;
  } else {
    while (i < text_.size() && text_[i] >= '0' && text_[i] <= '9') ++i;
  }
  if (i < text_.size()) {
    char c = text_[i];
    if (c == '.' || c == 'e' || c == 'E' || (c >= '0' && c <= '9')) return GiveUp();
  }
  auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + i, *n);
  if (ec != std::errc() || end != text_.data() + i) return GiveUp();  // beyond int64
  pos_ = i;
  return true;
}

// *s points into the text given to the constructor, without a copy, so it is good only as long as
// that text lives.
bool JsonReader::String(std::string_view* s) {
  if (!Expect('"')) return false;
  size_t start = pos_;
  while (pos_ < text_.size()) {
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      *s = text_.substr(start, pos_ - start);
      ++pos_;
      return true;
    }
    // An escape stands for other bytes than those in the text, which a view of the text cannot
    // show.
    if (c == '\\' || c < 0x20) return GiveUp();
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    char32_t rune;
    size_t n = DecodeRune(text_, pos_, &rune);
    if (n == 1) return GiveUp();  // invalid UTF-8
    pos_ += n;
  }
  return GiveUp();  // unterminated
}

bool JsonReader::SkipScalar() {
  if (failed_) return false;
  // Null goes first because it does not give up on a mismatch, as String and Int do.
  if (Null()) return true;
  SkipSpace();
  if (pos_ < text_.size() && text_[pos_] == '"') {
    std::string_view s;
    return String(&s);
  }
  int64_t n;
  return Int(&n);
}

bool JsonReader::End() {
  if (failed_) return false;
  SkipSpace();
  if (pos_ != text_.size()) return GiveUp();
  return true;
}

}  // namespace utils
