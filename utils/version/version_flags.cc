/*
 * Scans argv from left to right without changing it; the first information flag decides the
 * output, so `--help --version` prints only the usage.
 */
#include "utils/version/version_flags.h"

#include <string_view>

namespace utils {

std::optional<int> AnswerInfoFlags(int argc, char** argv, const std::string& version_line,
                                   UsageFn usage) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "--version" || arg == "-version") {
      std::printf("%s\nbuild %s, commit %s\n", version_line.c_str(), kBuildType, kBuildCommit);
      return 0;
    }
    if (arg == "--help" || arg == "-help" || arg == "-h") {
      usage(stdout, argv[0]);
      return 0;
    }
  }
  // Distinct from 0, which is itself an exit status: the caller must carry on.
  return std::nullopt;
}

}  // namespace utils
