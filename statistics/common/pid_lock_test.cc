#include "statistics/common/pid_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "utils/util.h"

namespace statistics::common {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PidLockTest, SecondHolderIsRefusedAndFirstKeepsItsFile) {
  char tmpl[] = "/tmp/pidlock-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/job.pid";
  {  // a stale file of a dead instance does not block
    std::ofstream(path) << "999999";
  }
  utils::Error err;
  PidLock first;
  ASSERT_EQ(first.Acquire(path, &err), PidLock::Result::kAcquired) << err.Text();
  EXPECT_EQ(readFile(path), std::to_string(getpid()));

  PidLock second;  // flock is per open file: a second open in this process conflicts
  EXPECT_EQ(second.Acquire(path, &err), PidLock::Result::kHeld);
  second.Release();
  EXPECT_TRUE(utils::FileIsExist(path));

  first.Release();
  EXPECT_FALSE(utils::FileIsExist(path));
  PidLock third;
  EXPECT_EQ(third.Acquire(path, &err), PidLock::Result::kAcquired);

  PidLock bad;
  EXPECT_EQ(bad.Acquire(std::string(tmpl) + "/missing/dir/job.pid", &err), PidLock::Result::kError);
  EXPECT_FALSE(err.ok());
  third.Release();
  rmdir(tmpl);
}

}  // namespace
}  // namespace statistics::common
