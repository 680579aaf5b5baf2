// DtPatch and the strict date-time reader on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/fuzz/fuzz_common.h"
#include "utils/dt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  std::string text(reinterpret_cast<const char*>(data), size);
  auto [ok, date] = utils::DtPatch(text);
  if (ok) {
    // A patched date is a readable date text that patches to itself.
    if (date.size() != 10 || !utils::DtCheck(date)) std::abort();
    auto again = utils::DtPatch(date);
    if (!again.first || again.second != date) std::abort();
  } else if (!date.empty()) {
    std::abort();
  }
  if (auto secs = utils::ParseDateTime(text)) {
    if (utils::FormatDateTime(*secs) != text) std::abort();
  }
  utils::AddOneHour(text);
  utils::DtDiff(text, "2021-03-01 00:00:00");
  return 0;
}
