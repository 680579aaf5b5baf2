/*
 * Answers the server's request for a local file, either with a refusal or with bytes held in
 * memory. Each behaviour is a set of four callbacks that the client library runs while a statement
 * executes. Refusing is the resting state: LoadFromMemory installs the feeding set for one query
 * and puts the refusing set back before it returns.
 */
#include "utils/db/local_infile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace db::internal {
namespace {

// The bytes handed to the server, and how far it has read.
struct Feed {
  // Not a copy: the caller's bytes must stay alive until the query has returned.
  std::string_view data;
  size_t done = 0;
};

int refuseInit(void** ptr, const char*, void*) {
  *ptr = nullptr;
  // Non-zero tells the client that the file could not be opened.
  return 1;
}
int refuseRead(void*, char*, unsigned int) { return -1; }
void refuseEnd(void*) {}
int refuseError(void*, char* msg, unsigned int len) {
  std::snprintf(msg, len, "local files are not sent on this connection");
  return 2068;  // CR_LOAD_DATA_LOCAL_INFILE_REJECTED
}

int feedInit(void** ptr, const char*, void* userdata) {
  *ptr = userdata;
  return userdata ? 0 : 1;
}
int feedRead(void* ptr, char* buf, unsigned int len) {
  auto* f = static_cast<Feed*>(ptr);
  // Returning 0 marks the end of the data: 10 bytes read with a len of 4 go out as 4, 4, 2 and
  // then 0.
  const size_t n = std::min<size_t>(len, f->data.size() - f->done);
  std::memcpy(buf, f->data.data() + f->done, n);
  f->done += n;
  return static_cast<int>(n);
}
void feedEnd(void*) {}
int feedError(void*, char* msg, unsigned int len) {
  std::snprintf(msg, len, "rows from memory not readable");
  return 2000;
}

}  // namespace

void RefuseLocalInfile(MYSQL* m) {
  mysql_set_local_infile_handler(m, refuseInit, refuseRead, refuseEnd, refuseError, nullptr);
}

utils::Error LoadFromMemory(MYSQL* m, const std::string& sql, std::string_view data,
                            uint64_t* affected, unsigned* warnings) {
  Feed feed{data, 0};
  mysql_set_local_infile_handler(m, feedInit, feedRead, feedEnd, feedError, &feed);
  const bool failed = mysql_real_query(m, sql.data(), sql.size()) != 0;
  utils::Error f = failed ? ConnFailure(m) : utils::Error();
  // Needed on failure too, since the handler still points at feed, which dies with this call.
  RefuseLocalInfile(m);
  if (!f.ok()) return f;
  *affected = mysql_affected_rows(m);
  *warnings = mysql_warning_count(m);
  return {};
}

}  // namespace db::internal
