// Decoding of cached values into the answer records, as the cache reads them
// back: any text either decodes or is refused, never crashes; the fast reader
// takes a text only when the tree decoding gives the same record; a record
// decoded either way encodes to a text that decodes to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "orvane/common/records.h"
#include "tests/fuzz/fuzz_common.h"
#include "utils/json.h"
#include "utils/json_reader.h"

template <class T>
static void Decode(const std::string& text) {
  std::optional<std::string> tree;
  try {
    tree = utils::EncodeValue(utils::Json::parse(text).template get<T>());
  } catch (const std::exception&) {
  }
  if (tree) {  // the encoding reads back as it was written
    T again = utils::Json::parse(*tree).template get<T>();
    if (utils::EncodeValue(again) != *tree) std::abort();
  }
  if constexpr (requires(utils::JsonReader & r, T * p) { ReadJson(r, p); }) {
    T fast{};
    utils::JsonReader reader(text);
    if (ReadJson(reader, &fast) && reader.End()) {
      if (!tree || utils::EncodeValue(fast) != *tree) std::abort();  // fast != tree
    }
    if (tree) {  // what the system writes, the fast reader takes or leaves whole
      T back{};
      utils::JsonReader again(*tree);
      if (ReadJson(again, &back) && again.End() && utils::EncodeValue(back) != *tree) {
        std::abort();
      }
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  std::string text(reinterpret_cast<const char*>(data), size);
  using namespace orvane::common;
  Decode<std::vector<MorlaData>>(text);
  Decode<MorlaData>(text);
  Decode<TotalRsp>(text);
  Decode<OverViewS>(text);
  Decode<OverView>(text);
  Decode<RealTime>(text);
  Decode<AuthRsp>(text);
  try {
    (void)utils::JsonEncode(utils::Json(text));  // arbitrary bytes as a JSON string
  } catch (const std::exception&) {
  }
  return 0;
}
