// Shared set-up of the fuzz targets: logging switched off, so that the
// critical lines of malformed input do not slow the run down.
#pragma once

#include <cstdio>
#include <string>

#include "utils/log.h"

namespace fuzz {

inline void QuietLogs() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string path = "/tmp/morla-fuzz-log4cplus.properties";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs("log4cplus.rootLogger=OFF\n", f);
    std::fclose(f);
  }
  utils::LoadLogConfig(path);
}

}  // namespace fuzz
