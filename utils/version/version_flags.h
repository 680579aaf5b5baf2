// --version and --help, answered before a program reads its other options.
//
// Both programs call AnswerInfoFlags first in main. An argument "--version"
// (or "-version") prints the program's version line, then its build type and
// commit; "--help", "-help" or "-h" prints the program's usage. Both go to
// standard output and end with exit status 0. Arguments after "--" are not
// looked at. Anything else is left to the program's own parser, which prints
// the usage on standard error and exits 2 for an option it does not know.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace utils {

// Written at build time (build_info.cmake): the build type (CMAKE_BUILD_TYPE
// or the configuration) and the commit, "unknown" outside a git checkout.
extern const char* const kBuildType;
extern const char* const kBuildCommit;

// Prints a program's usage on `out`; `prog` is argv[0].
using UsageFn = void (*)(FILE* out, const char* prog);

// The exit status when argv asks for the version or the help, else nullopt.
// `version_line` is the first line of --version, e.g. "orvane 1.0.0".
std::optional<int> AnswerInfoFlags(int argc, char** argv, const std::string& version_line,
                                   UsageFn usage);

}  // namespace utils
