/*
 * Tests the conversions, file, pid-file and signal helpers, along with error reporting, stack
 * traces, the ini configuration, the map and the JSON encoder. Most tests walk a table of inputs
 * and expected results and print the input when a row fails. Log output is checked through a
 * LogCapture, which sees only lines written while it lives, so loops create a new one per row.
 * File tests work in a TempDir of their own. The end-signal tests fork, because the signals have
 * to hit a process that may exit, and compare what the child printed.
 */
#include "utils/util.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "utils/config.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/safemap.h"
#include "utils/testing/testing.h"

namespace utils {
namespace {

using testing_util::LogCapture;
namespace fs = std::filesystem;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// A fresh directory under the system temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the X's in place and returns the same buffer, which is copied into path_
    // before tmpl goes away.
    std::string tmpl = (fs::temp_directory_path() / "utils_test.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // An empty name gives the directory itself with a trailing slash, which the ProcExist test uses.
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// The stream is a temporary, closed at the end of the statement, so the text is in the file when
// this returns.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as empty text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An exception from Fatal or from mode 1 would fail this test as well, so it also shows that an
// empty error does not throw.
TEST(Report, NoErrorWritesNothing) {
  LogCapture cap;
  LogFailure(Error());
  Fatal(Error());
  CheckErr(Error(), 1);
  CheckErr(Error(), 2);
  EXPECT_TRUE(cap.Lines().empty());
}

TEST(Report, LogFailureLogsLocatedMessageAndTraceThenReturns) {
  LogCapture cap;
  // Must stay directly above the LogFailure call: the expected location is the line after this
  // one.
  int line = __LINE__ + 1;
  LogFailure(Error("disk full"));
  auto lines = cap.Lines();
  // ASSERT rather than EXPECT, because the lines are indexed next.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, LogLevel::kCritical);
  EXPECT_EQ(lines[0].text, "disk full -- " + std::string(__FILE__) + ":" + std::to_string(line));
  EXPECT_EQ(lines[1].level, LogLevel::kCritical);
  // The trace names this test's source file.
  EXPECT_NE(lines[1].text.find("util_test.cc"), std::string::npos) << lines[1].text;
}

TEST(Report, FatalLogsTheSameLinesThenThrows) {
  LogCapture cap;
  // Two lines ahead, since the try line stands between this one and the call.
  int line = __LINE__ + 2;
  try {
    Fatal(Error("no pool"));
    // Reached only if Fatal returns; without it the test would pass silently in that case.
    FAIL() << "no exception";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.error().Text(), "no pool");
  }
  auto crit = cap.Texts(LogLevel::kCritical);
  ASSERT_EQ(crit.size(), 2u);
  EXPECT_EQ(crit[0], "no pool -- " + std::string(__FILE__) + ":" + std::to_string(line));
}

// The numeric check forwards its modes: 1 to Fatal, 2 to LogFailure, any
// other to one info line; each located at its caller.
TEST(Report, CheckErrForwardsItsModes) {
  struct Case {
    int mode;
    bool throws;
    LogLevel level;
    size_t lines;
  } cases[] = {{1, true, LogLevel::kCritical, 2},
               {2, false, LogLevel::kCritical, 2},
               {3, false, LogLevel::kInfo, 1}};
  for (const Case& c : cases) {
    LogCapture cap;
    bool threw = false;
    // As above, the offset of 2 points at the CheckErr call and has to change with any line
    // inserted between them.
    int line = __LINE__ + 2;
    try {
      CheckErr(Error("note"), c.mode);
    } catch (const FatalError&) {
      threw = true;
    }
    EXPECT_EQ(threw, c.throws) << c.mode;
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), c.lines) << c.mode;
    EXPECT_EQ(lines[0].level, c.level) << c.mode;
    EXPECT_EQ(lines[0].text, "note -- " + std::string(__FILE__) + ":" + std::to_string(line));
  }
}

TEST(StackTrace, ResolvesFilesFromManyThreadsAtOnce) {
  // Sized before the threads start, so the references they hold stay valid and each thread writes
  // only its own element.
  std::vector<std::string> traces(4);
  std::vector<std::thread> threads;
  for (auto& t : traces) threads.emplace_back([&t] { t = StackTrace(false); });
  // All threads are joined before any trace is read.
  for (auto& th : threads) th.join();
  for (const auto& t : traces) {
    EXPECT_NE(t.find("util_test.cc:"), std::string::npos) << t;
    EXPECT_NE(t.find("utils::StackTrace"), std::string::npos) << t;
  }
}

TEST(Atoi, Table) {
  struct Case {
    const char* text;
    int64_t want;
    bool logged;
  } cases[] = {
      {"", 0, false},
      {"-7", -7, false},
      {"+7", 7, false},
      {"0042", 42, false},
      {"9223372036854775807", kMax, false},
      {"-9223372036854775808", kMin, false},
      {"12a", 0, true},
      {" 5", 0, true},
      {"5 ", 0, true},
      {"-", 0, true},
      {"+-1", 0, true},
      {"1.5", 0, true},
      {"9223372036854775808", kMax, true},
      {"99999999999999999999", kMax, true},
      {"-99999999999999999999", kMin, true},
  };
  for (const Case& c : cases) {
    LogCapture cap;
    // Starts at a value no row expects, so a row wanting 0 proves that ParseInt64 wrote its result
    // even on an error.
    int64_t parsed = -1;
    Error err = ParseInt64(c.text, &parsed);
    EXPECT_EQ(parsed, c.want) << c.text;
    EXPECT_EQ(!err.ok(), c.logged) << c.text;
    EXPECT_TRUE(cap.Lines().empty()) << c.text;  // ParseInt64 only returns
    EXPECT_EQ(Atoi(c.text), c.want) << c.text;
    EXPECT_EQ(Atoi64(c.text), c.want) << c.text;
    auto crit = cap.Texts(LogLevel::kCritical);
    if (c.logged) {
      // Two reports (message and trace) per call, located here.
      ASSERT_EQ(crit.size(), 4u) << c.text;
      // Cuts off the " -- file:line" suffix, leaving the message to compare with the error
      // ParseInt64 returned.
      EXPECT_EQ(crit[0].substr(0, crit[0].find(" -- ")), err.Text());
      EXPECT_NE(crit[0].find(std::string("\"") + c.text + "\""), std::string::npos) << crit[0];
      EXPECT_NE(crit[0].find(std::string(" -- ") + __FILE__ + ":"), std::string::npos) << crit[0];
    } else {
      EXPECT_TRUE(cap.Lines().empty()) << c.text;
    }
  }
}

TEST(Itoa, Decimal) {
  EXPECT_EQ(Itoa(0), "0");
  EXPECT_EQ(Itoa(-15), "-15");
  // The minimum has no positive counterpart in int64, so a conversion that negated first would go
  // wrong here.
  EXPECT_EQ(Itoa64(kMin), "-9223372036854775808");
}

TEST(F64toa, RoundsHalfToEvenAndWritesWholeNumber) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {2.5, "2"},
      {3.5, "4"},
      {1.4999, "1"},
      {0.5, "0"},
      {-2.5, "-2"},
      {-1.5, "-2"},
      {-0.4, "-0"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1234567.0, "1234567"},
      {1e20, "100000000000000000000"},
      {-1e21, "-1000000000000000000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(F64toa(c.v), c.want) << c.v;
  // The result reads back with Atoi.
  EXPECT_EQ(Atoi(F64toa(86400.49)), 86400);
}

// In "héllo" the é takes two bytes, so [1, 3) gives "él" only when code points are counted;
// counting bytes would return the é alone. An end past the length gives empty text rather than a
// shortened piece.
TEST(Substring, CountsCodePoints) {
  struct Case {
    const char* text;
    int64_t start, end;
    const char* want;
  } cases[] = {
      {"héllo", 1, 3, "él"}, {"abc", 0, 3, "abc"}, {"abc", 2, 5, ""}, {"abc", 2, 1, ""},
      {"abc", -1, 2, ""},    {"abc", 1, 1, ""},    {"", 0, 0, ""},    {"中文字", 2, 3, "字"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Substring(c.text, c.start, c.end), c.want)
        << c.text << " " << c.start << " " << c.end;
}

TEST(Args2Str, EachArgumentFollowedByComma) {
  EXPECT_EQ(Args2Str({std::string("2021-03-01 10:00:00"), int64_t{5}}), "2021-03-01 10:00:00,5,");
  EXPECT_EQ(Args2Str({}), "");
  // An empty text still leaves its comma, so the number of arguments stays visible.
  EXPECT_EQ(Args2Str({std::string(""), int64_t{-1}}), ",-1,");
}

TEST(Files, ExistAndDelete) {
  TempDir dir;
  std::string f = dir.File("a");
  EXPECT_FALSE(FileIsExist(f));
  EXPECT_FALSE(FileExist(f));
  WriteFile(f, "x");
  EXPECT_TRUE(FileIsExist(f));
  EXPECT_TRUE(FileExist(f));
  EXPECT_TRUE(FileDel(f));
  EXPECT_FALSE(FileIsExist(f));

  // The capture starts after the successful delete, so the single error line expected belongs to
  // the second delete, whose file is already gone.
  LogCapture cap;
  EXPECT_FALSE(FileDel(f));
  auto errs = cap.Texts(LogLevel::kError);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0].find(f), std::string::npos);
}

TEST(Files, StatusFailureOtherThanMissing) {
  TempDir dir;
  std::string f = dir.File("plain");
  WriteFile(f, "");
  // "plain/x" fails with ENOTDIR: unreadable status, yet not known missing.
  EXPECT_FALSE(FileIsExist(f + "/x"));
  EXPECT_TRUE(FileExist(f + "/x"));
}

TEST(PidFile, ProcExist) {
  TempDir dir;
  // Covers the three outcomes: no file gives 0, a readable file gives 1 even without content, and
  // a path that exists but cannot be read gives 0.
  EXPECT_EQ(ProcExist(dir.File("missing")), 0);
  WriteFile(dir.File("empty"), "");
  EXPECT_EQ(ProcExist(dir.File("empty")), 1);
  EXPECT_EQ(ProcExist(dir.File("")), 0);  // the directory itself cannot be read
}

TEST(PidFile, WritesPidOnceAndKeepsAnExistingFile) {
  TempDir dir;
  std::string f = dir.File("app.pid");
  // Fixes the umask so that the mode is predictable, 0666 without 022 being 0644, and restores it
  // right after because it applies to the whole process.
  mode_t old = umask(022);
  ProcWritePID(f);
  umask(old);
  EXPECT_EQ(ReadFile(f), std::to_string(getpid()));
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Not this process's pid, so an overwrite would show in the content.
  WriteFile(f, "12345");
  ProcWritePID(f);
  EXPECT_EQ(ReadFile(f), "12345");

  ProcWritePID(dir.File("no/such/dir/app.pid"));  // silently not written
  EXPECT_FALSE(FileExist(dir.File("no/such/dir/app.pid")));
}

// True once the process pid catches sig (its SigCgt mask has the bit).
bool Catches(pid_t pid, int sig) {
  // For a process that is gone the stream fails to open, the loop does not run and the result is
  // false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // Skips the seven characters of the label and reads the hexadecimal mask, in which signal n is
    // bit n-1: SIGTERM, 15, is bit 14, or 0x4000.
    if (line.rfind("SigCgt:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  }
  return false;
}

// Runs WaitEndSignal in a child process (after BlockEndSignals when block is
// true) and returns what it printed after receiving sig (after a SIGHUP,
// which it must outlive, when hup_first).
std::string EndSignalOutput(int sig, bool block, bool hup_first = false) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    // In the child, standard output becomes the pipe, so what WaitEndSignal prints reaches the
    // parent.
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    // Has to come before the thread below starts, because threads inherit the mask of their
    // creator.
    if (block) BlockEndSignals();
    // When block is false this thread leaves the signals unblocked, so the kernel may deliver one
    // here; the handler then runs in this thread and must still wake the listener through the
    // pipe.
    std::thread other([] { pause(); });  // a thread that never waits for signals
    other.detach();
    WaitEndSignal();
    // Leaves without running the exit handlers or the rest of the test program inherited from the
    // parent.
    _exit(0);
  }
  // With this copy open, the read loop below would not see end of file when the child exits.
  close(fds[1]);
  // Waits up to 500 times 10 ms, five seconds, for the handler: without it, an unblocked signal
  // would end the child by its default action before anything is printed.
  for (int i = 0; i < 500 && !Catches(pid, sig); ++i) usleep(10000);
  if (hup_first) {
    kill(pid, SIGHUP);
    // Gives the child time to take the SIGHUP and start waiting again, so the next signal meets
    // the second round of WaitEndSignal's loop.
    usleep(50000);
  }
  kill(pid, sig);
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by the signal did not exit normally; the text returned instead makes the
  // caller's comparison fail with a readable reason.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child did not exit cleanly";
  return out;
}

TEST(WaitEndSignal, PrintsTheSignalName) {
  // Both settings must print the same, since the listener unblocks the signals for itself.
  for (bool block : {true, false}) {
    EXPECT_EQ(EndSignalOutput(SIGINT, block), "\ninterrupt\n") << block;
    EXPECT_EQ(EndSignalOutput(SIGTERM, block), "\nterminated\n") << block;
    EXPECT_EQ(EndSignalOutput(SIGTERM, block, true), "\nterminated\n") << block;  // HUP ignored
  }
}

TEST(Config, LoadMissingProfile) {
  Config cfg = NewConfig("/nonexistent/dir/profile.ini");
  IniDoc doc;
  Error err = cfg.Load(&doc);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "文件不存在: /nonexistent/dir/profile.ini");
  // The document stays without sections after a failed load.
  EXPECT_FALSE(doc.HasSection("db_log"));
}

TEST(Config, LoadSectionsAndTypedValues) {
  TempDir dir;
  std::string f = dir.File("profile.ini");
  // Most lines probe one rule: malformed numbers, an explicit plus, words and digits as booleans,
  // an overlong comment, a long value followed by a comment, and a repeated key. The "after" line
  // shows that reading continues correctly behind the long ones.
  WriteFile(f,
            "[db_log]\n"
            "dsn = root@unix(/tmp/x)/log\n"
            "max_open = 20\n"
            "neg = -3\n"
            "bad = 12x\n"
            "plusminus = +-3\n"
            "plus = +8\n"
            "on = Yes\n"
            "off = 0\n"
            "maybe = perhaps\n"
            "; a comment line that is longer than the reader's line buffer: " +
                std::string(300, '-') + "\n" + "long = " + std::string(250, 'x') + " ; comment\n" +
                "after = 1\n"
                "[redis]\n"
                "db = 3\n"
                "db = 4\n");
  Config cfg = NewConfig(f);
  MakeDefaultConfig(cfg);
  // ASSERT, because the pointer is dereferenced on the next line.
  ASSERT_NE(DefaultConfig(), nullptr);
  EXPECT_EQ(DefaultConfig()->profile, f);

  IniDoc doc;
  ASSERT_TRUE(cfg.Load(&doc).ok());
  IniSection s;
  ASSERT_TRUE(doc.Section("db_log", &s).ok());
  EXPECT_EQ(s.String("dsn"), "root@unix(/tmp/x)/log");
  EXPECT_EQ(s.String("missing"), "");
  // The default 7 differs from every number in the file, so a fallback cannot be mistaken for a
  // parsed value.
  EXPECT_EQ(s.Int("max_open", 7), 20);
  EXPECT_EQ(s.Int("neg", 7), -3);
  EXPECT_EQ(s.Int("bad", 7), 7);
  EXPECT_EQ(s.Int("plusminus", 7), 7);
  EXPECT_EQ(s.Int("plus", 7), 8);
  EXPECT_EQ(s.Int("missing", 7), 7);
  // For "on" and "off" the default is the opposite of the expected result, so ignoring the text
  // would fail; "maybe" is not recognised and keeps its default.
  EXPECT_TRUE(s.Bool("on", false));
  EXPECT_FALSE(s.Bool("off", true));
  EXPECT_TRUE(s.Bool("maybe", true));
  EXPECT_FALSE(s.Bool("missing", false));
  EXPECT_EQ(s.String("long"), std::string(250, 'x'));
  EXPECT_EQ(s.Int("after", 0), 1);

  IniSection r;
  ASSERT_TRUE(doc.Section("redis", &r).ok());
  EXPECT_EQ(r.Int("db", 0), 4);  // the later line wins

  Error missing = doc.Section("db_user", &s);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.Text(), "section 'db_user' does not exist");
}

TEST(Config, SyntaxErrorIsReported) {
  TempDir dir;
  std::string f = dir.File("bad.ini");
  WriteFile(f, "[ok]\na = 1\nthis line has no equals sign\n");
  IniDoc doc;
  Error err = NewConfig(f).Load(&doc);
  ASSERT_FALSE(err.ok());
  // The third line is the one without an equals sign, so the count starts at 1 and includes the
  // section header.
  EXPECT_NE(err.Text().find("line 3"), std::string::npos) << err.Text();
}

TEST(BeeMap, GetAndSet) {
  BeeMap<> m;
  EXPECT_EQ(m.Get("k"), std::nullopt);
  // Set returns true both for a new key and for one it overwrites.
  EXPECT_TRUE(m.Set("k", "v1"));
  EXPECT_TRUE(m.Set("k", "v2"));
  EXPECT_EQ(m.Get("k"), "v2");
  EXPECT_EQ(m.Size(), 1u);
  EXPECT_TRUE(m.Set("n", "a"));
  // SetEach: in order, the last entry of a key wins.
  const std::vector<std::pair<std::string, std::string>> e = {
      {"k", "v4"}, {"x", "1"}, {"k", "v3"}, {"x", "2"}, {"k", "v5"}};
  // The repeated keys are interleaved on purpose: k goes v4, v3, v5 and x goes 1, 2. With the
  // earlier n the map ends at three keys.
  m.SetEach(
      e.size(), [&](size_t i) { return e[i].first; }, [&](size_t i) { return e[i].second; });
  EXPECT_EQ(m.Get("k"), "v5");
  EXPECT_EQ(m.Get("x"), "2");
  EXPECT_EQ(m.Size(), 3u);
}

// The expected texts escape <, > and & as well as U+2028 and U+2029, but leave the slash and other
// non-ASCII text alone. Each invalid byte becomes one U+FFFD, so the three bytes of the surrogate
// give three of them. Inputs whose length is given are built that way so that an embedded NUL does
// not cut them short.
TEST(JsonEncode, EscapingTable) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"l1\nl2\tx\r", R"("l1\nl2\tx\r")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"中文 é €", "\"中文 é €\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"a\xffz", "\"a\xef\xbf\xbdz\""},
      {"\xc3", "\"\xef\xbf\xbd\""},                                  // truncated sequence
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong form
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(JsonEncode(Json(c.in)), c.want) << c.in;
}

TEST(JsonEncode, CompactInInsertionOrder) {
  Json j;
  // Added before "alpha", so output sorted by key would fail the comparison.
  j["zeta"] = 1;
  j["alpha"] = Json::array({-2, "x<", true, nullptr});
  j["mid"] = Json::object();
  // 2^53 + 1, which a double cannot hold: it would come out as ...992 if integers passed through
  // floating point.
  j["key&"] = 9007199254740993LL;
  // The two ends of the 64-bit ranges, signed minimum and unsigned maximum, have to keep every
  // digit.
  j["ends"] = Json::array({INT64_MIN, UINT64_MAX, false, 0, 1.5});
  j["nest"] = Json::array({Json::array(), Json::object(), Json::array({Json{{"a", 1}}, 2.0})});
  EXPECT_EQ(JsonEncode(j),
            R"({"zeta":1,"alpha":[-2,"x\u003c",true,null],"mid":{},"key\u0026":9007199254740993,)"
            R"("ends":[-9223372036854775808,18446744073709551615,false,0,1.5],)"
            R"("nest":[[],{},[{"a":1},2.0]]})");
  EXPECT_EQ(JsonEncode(Json(0.1)), "0.1");
  EXPECT_EQ(JsonEncode(Json()), "null");
}

TEST(ObjToStr, NullGivesEmptyText) {
  // Differs from JsonEncode, which writes "null" for a null value.
  EXPECT_EQ(ObjToStr(nullptr), "");
  EXPECT_EQ(ObjToStr(std::map<std::string, int>{{"ret", 1}}), R"({"ret":1})");
}

}  // namespace
}  // namespace utils
