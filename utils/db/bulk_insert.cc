/*
 * Works out the text and size of multi-row inserts without touching a connection. ParseInsert
 * splits a statement into head and tuple, MultiRowText repeats the tuple, and ChunkRows decides
 * how many rows one statement takes. The shape's views point into the caller's sql, so that text
 * must outlive it.
 */
#include "utils/db/bulk_insert.h"

#include <algorithm>
#include <cctype>

namespace db::internal {

namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Only text is lowercased, so word must be given in lower case. The character before the match
// must not belong to a word: "myvalues" does not end with "values".
bool EndsWithWord(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  std::string_view tail = text.substr(text.size() - word.size());
  for (size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(tail[i])) != word[i]) return false;
  return text.size() == word.size() || !IsWordChar(text[text.size() - word.size() - 1]);
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Bytes of one row's arguments in the execute packet: a type per value, and
// a length prefix with each text.
size_t RowBytes(const Args& args) {
  size_t n = 0;
  for (const Arg& a : args) {
    const auto* text = std::get_if<std::string>(&a);
    // Nine bytes is the longest length prefix, so the sum is an upper bound: {1, "abc"} counts 10
    // + 14 = 24.
    n += 2 + (text ? text->size() + 9 : 8);
  }
  return n;
}

}  // namespace

bool ParseInsert(std::string_view sql, InsertShape* out) {
  std::string_view s = sql;
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  if (s.size() < 7 || !EndsWithWord(s.substr(0, 6), "insert") || IsWordChar(s[6])) return false;
  s = TrimRight(s);
  if (s.empty() || s.back() != ')') return false;
  // With a nested call such as values(f(?)) this finds the inner parenthesis, and the leftover ')'
  // is refused below.
  size_t open = s.find_last_of('(');
  if (open == std::string_view::npos) return false;
  std::string_view tuple = s.substr(open);
  size_t params = 0;
  for (char c : tuple.substr(1, tuple.size() - 2)) {
    if (c == '?') {
      ++params;
    } else if (c != ',' && !IsSpace(c)) {
      return false;
    }
  }
  std::string_view head = TrimRight(s.substr(0, open));
  if (params == 0 || !EndsWithWord(head, "values")) return false;
  if (head.find('?') != std::string_view::npos) return false;
  *out = InsertShape{s.substr(0, open), tuple, params};
  return true;
}

std::string MultiRowText(const InsertShape& shape, size_t rows) {
  std::string text;
  text.reserve(shape.head.size() + rows * (shape.tuple.size() + 1));
  text.append(shape.head).append(shape.tuple);
  for (size_t i = 1; i < rows; ++i) text.append(",").append(shape.tuple);
  return text;
}

size_t ChunkRows(std::span<const Args> rows, size_t params, size_t max_bytes) {
  if (rows.empty()) return 0;
  // With 100 placeholders per row, 65535 / 100 gives 655 rows.
  const size_t limit = std::min(kMaxChunkRows, kMaxPlaceholders / std::max<size_t>(params, 1));
  size_t n = 0, bytes = 0;
  while (n < rows.size() && n < limit && rows[n].size() == params) {
    size_t b = RowBytes(rows[n]);
    if (n > 0 && bytes + b > max_bytes) break;
    bytes += b;
    ++n;
  }
  // A first row of the wrong size still counts as one.
  return std::max<size_t>(n, 1);
}

}  // namespace db::internal
