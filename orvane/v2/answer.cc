/*
 * Builds whole answer bodies as strings in memory, as JSON or CSV. The statistics builders for
 * JSON open the outer object and write its leading keys, then pass the writer to shared helpers
 * for rows and figures. Figures are matched to names by position, and a Table's set pointer must
 * be non-null by the time it gets here.
 */
#include "orvane/v2/answer.h"

#include "orvane/v2/encoding.h"
#include "utils/json.h"

namespace orvane::v2 {
namespace {

// A figure list shorter than the name set is filled up with 0: names a, b, c with figures {4, 7}
// give 4, 7, 0. Surplus figures are dropped.
void figures(utils::JsonWriter& w, const models::FigureSet& set, const models::Figures& f) {
  for (size_t i = 0; i < set.names.size(); ++i) {
    w.PlainKey(set.names[i]);
    w.Int(i < f.size() ? f[i] : 0);
  }
}

void rows(utils::JsonWriter& w, const Table& t) {
  w.PlainKey("rows");
  w.BeginArray();
  for (const auto& [label, f] : t.rows) {
    w.BeginObject();
    w.PlainKey(t.label_key);
    w.String(label);
    figures(w, *t.set, f);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

std::string SeriesJson(const std::string& tz, const char* granularity, const Table& t) {
  std::string out;
  // Only a size guess to save regrowth: 24 rows of 5 figures reserve 64 + 24 * 140 = 3424 bytes.
  out.reserve(64 + t.rows.size() * (t.set->names.size() * 20 + 40));
  utils::JsonWriter w(&out);
  w.BeginObject();
  w.PlainKey("errno");
  w.Int(0);
  w.PlainKey("tz");
  w.String(tz);
  w.PlainKey("granularity");
  w.String(granularity);
  rows(w, t);
  w.EndObject();
  return out;
}

std::string SumJson(const std::string& tz, const models::FigureSet& set,
                    const models::Figures& sum) {
  std::string out;
  utils::JsonWriter w(&out);
  w.BeginObject();
  w.PlainKey("errno");
  w.Int(0);
  w.PlainKey("tz");
  w.String(tz);
  w.PlainKey("sum");
  w.BeginObject();
  figures(w, set, sum);
  w.EndObject();
  w.EndObject();
  return out;
}

// total_rows is written as passed and not checked against the number of rows in t.
std::string BreakdownJson(int64_t total_rows, const Table& t) {
  std::string out;
  out.reserve(64 + t.rows.size() * (t.set->names.size() * 20 + 40));
  utils::JsonWriter w(&out);
  w.BeginObject();
  w.PlainKey("errno");
  w.Int(0);
  w.PlainKey("total_rows");
  w.Int(total_rows);
  rows(w, t);
  w.EndObject();
  return out;
}

std::string TableCsv(const Table& t, bool with_label) {
  std::string out;
  out.reserve(256 + t.rows.size() * (t.set->names.size() * 8 + 32));
  bool first = true;
  auto sep = [&] {
    if (!first) out.push_back(',');
    first = false;
  };
  if (with_label) {
    sep();
    AppendCsvField(t.label_key, &out);
  }
  for (const char* name : t.set->names) {
    sep();
    // Figure names go out unquoted, so they must hold no comma, quote or line break.
    out.append(name);
  }
  out.append("\r\n");
  for (const auto& [label, f] : t.rows) {
    // Starting afresh keeps a comma from opening the row.
    first = true;
    if (with_label) {
      sep();
      AppendCsvField(label, &out);
    }
    for (size_t i = 0; i < t.set->names.size(); ++i) {
      sep();
      out.append(std::to_string(i < f.size() ? f[i] : 0));
    }
    out.append("\r\n");
  }
  return out;
}

std::string ErrorJson(int64_t err, const std::string& message) {
  std::string out;
  utils::JsonWriter w(&out);
  w.BeginObject();
  w.PlainKey("errno");
  w.Int(err);
  w.PlainKey("message");
  w.String(message);
  w.EndObject();
  return out;
}

}  // namespace orvane::v2
