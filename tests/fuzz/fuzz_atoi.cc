// Atoi on arbitrary text: never crashes, agrees with strtoll on valid input,
// saturates out of range.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/fuzz/fuzz_common.h"
#include "utils/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  std::string text(reinterpret_cast<const char*>(data), size);
  int64_t got = utils::Atoi(text);
  size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  bool valid = i < text.size();
  for (size_t k = i; k < text.size(); ++k) valid = valid && text[k] >= '0' && text[k] <= '9';
  if (text.empty() || !valid) {
    if (got != 0) std::abort();
    return 0;
  }
  errno = 0;
  long long want = std::strtoll(text.c_str(), nullptr, 10);
  if (got != want) std::abort();  // strtoll saturates the same way
  return 0;
}
