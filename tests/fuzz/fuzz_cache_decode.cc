// Decoding of cached values into the answer records, as the cache reads them
// back: any text either decodes or is refused, never crashes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "orvane/common/records.h"
#include "tests/fuzz/fuzz_common.h"
#include "utils/json.h"

template <class T>
static void Decode(const std::string& text) {
  try {
    auto j = utils::Json::parse(text);
    T value = j.template get<T>();
    utils::Json back = value;
    (void)utils::JsonEncode(back);
  } catch (const std::exception&) {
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
