// Priorities of console lines bound for the journal.
#include "utils/log_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace utils {
namespace {

// Chains SyslogPriority and PrefixLines as the appender does, covering text without a final
// newline and a message of several lines.
TEST(LogJournalTest, EveryLineOfAMessageCarriesItsPriority) {
  struct Case {
    LogLevel level;
    const char* text;
    const char* want;
  } cases[] = {
      {LogLevel::kCritical, "down\n", "<2>down\n"},
      {LogLevel::kError, "failed\n", "<3>failed\n"},
      {LogLevel::kWarn, "slow", "<4>slow"},
      {LogLevel::kInfo, "a\nb\n", "<6>a\n<6>b\n"},  // a stack trace's lines too
      {LogLevel::kDebug, "x\n", "<7>x\n"},
      {LogLevel::kTrace, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrefixLines(c.text, SyslogPriority(c.level)), c.want) << c.text;
  }
}

TEST(LogJournalTest, JournalStreamMustNameStandardErrorOrOutput) {
  // "garbage" fails to parse, while "1:2" parses and is expected to match neither descriptor.
  for (const char* v : {"", "1:2", "garbage"}) {
    ::setenv("JOURNAL_STREAM", v, 1);
    EXPECT_EQ(JournalStreamFd(), -1) << v;
  }
  // The variable is built from standard error's real device and inode. The result is 2 even if
  // standard output shares the same file, because descriptor 2 is checked first.
  struct stat st {};
  ASSERT_EQ(::fstat(2, &st), 0);
  ::setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(),
           1);
  EXPECT_EQ(JournalStreamFd(), 2);
  ::unsetenv("JOURNAL_STREAM");
}

}  // namespace
}  // namespace utils
