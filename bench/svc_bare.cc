// Baseline of the service benchmark: the root daily SQL of the query service
// run through a bare MariaDB client (one prepared statement per connection,
// every cell fetched as text), with the same parameters as the wrk script
// (bench/svc_daily.lua) so that no answer can come from a cache.
//
//   svc_bare DSN CONNECTIONS SECONDS [FIRST]
//
// FIRST (default 0) is the number of the first request, so that rounds of a
// benchmark can each ask parameters of their own.
// Prints: queries, queries per second, mean and p99 latency in milliseconds.
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "utils/db/dsn.h"
#include "utils/dt.h"
#include "utils/util.h"

namespace {

constexpr const char* kSql =
    "select date_format(convert_tz(dt, '+00:00', ?),'%Y-%m-%d') localt_dt, sum(traffic_up), "
    "sum(traffic_down), sum(period_up), sum(period_down), max(max_bitrate_up), "
    "max(max_bitrate_down), min(nullif(min_bitrate_up,0)), min(nullif(min_bitrate_down,0)), "
    "sum(file_cnt_up_s1), sum(file_cnt_up_s2), sum(file_cnt_up_s3), sum(file_cnt_up_s4), "
    "sum(file_cnt_up_s5), sum(file_cnt_up_s6), sum(file_cnt_up_s7), sum(file_cnt_up_s8), "
    "sum(file_cnt_up_s9), sum(file_cnt_up), sum(file_cnt_down), sum(package_cnt_up), "
    "sum(package_cnt_down), sum(task_cnt_up), sum(task_cnt_down), sum(size) from "
    "cr_data_by_root_user_hour where user_id = ? and dt >= convert_tz(?,?,'+00:00') and dt < "
    "convert_tz(?,?,'+00:00') group by localt_dt";
constexpr int kCols = 25;

// Request number n -> (user, time zone, first date), as in svc_daily.lua.
struct Params {
  std::string zone, user, start, end;
};
Params params(long n) {
  const long user = n % 20, tz = (n / 20) % 25 - 12, day = (n / 500) % 700;
  Params p;
  p.user = "u" + std::to_string(user);
  p.zone = std::string(tz > 0 ? "-" : "+") + utils::ItoaZero(tz > 0 ? tz : -tz, 2) + ":00";
  p.start = utils::AddDays("2021-01-01", day);
  p.end = utils::AddDays(p.start, 31);  // the day after a 31-day range
  return p;
}

void die(const char* what, const char* err) {
  std::fprintf(stderr, "svc_bare: %s: %s\n", what, err);
  std::exit(1);
}

void worker(const db::Dsn& dsn, long first, int id, int step,
            std::chrono::steady_clock::time_point until, std::vector<double>* latencies_ms) {
  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, dsn.host.empty() ? nullptr : dsn.host.c_str(), dsn.user.c_str(),
                          dsn.password.c_str(), dsn.dbname.c_str(), dsn.port,
                          dsn.socket.empty() ? nullptr : dsn.socket.c_str(), 0)) {
    die("connect", mysql_error(m));
  }
  mysql_query(m, "set time_zone = '+00:00'");
  MYSQL_STMT* s = mysql_stmt_init(m);
  if (mysql_stmt_prepare(s, kSql, std::char_traits<char>::length(kSql))) {
    die("prepare", mysql_stmt_error(s));
  }
  char cells[kCols][64];
  unsigned long lengths[kCols];
  MYSQL_BIND out[kCols] = {};
  for (int i = 0; i < kCols; ++i) {
    out[i].buffer_type = MYSQL_TYPE_STRING;
    out[i].buffer = cells[i];
    out[i].buffer_length = sizeof cells[i];
    out[i].length = &lengths[i];
  }
  for (long n = first + id; std::chrono::steady_clock::now() < until; n += step) {
    const Params p = params(n);
    const std::string* args[6] = {&p.zone, &p.user, &p.start, &p.zone, &p.end, &p.zone};
    MYSQL_BIND in[6] = {};
    unsigned long in_len[6];
    for (int i = 0; i < 6; ++i) {
      in_len[i] = args[i]->size();
      in[i].buffer_type = MYSQL_TYPE_STRING;
      in[i].buffer = const_cast<char*>(args[i]->data());
      in[i].buffer_length = in_len[i];
      in[i].length = &in_len[i];
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (mysql_stmt_bind_param(s, in) || mysql_stmt_execute(s) || mysql_stmt_bind_result(s, out) ||
        mysql_stmt_store_result(s)) {
      die("execute", mysql_stmt_error(s));
    }
    std::string sink;
    while (mysql_stmt_fetch(s) == 0) {
      for (int i = 0; i < kCols; ++i) sink.append(cells[i], std::min<size_t>(lengths[i], 63));
    }
    mysql_stmt_free_result(s);
    latencies_ms->push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  mysql_stmt_close(s);
  mysql_close(m);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: svc_bare DSN CONNECTIONS SECONDS [FIRST]\n");
    return 2;
  }
  db::Dsn dsn;
  if (auto err = db::ParseDsn(argv[1], &dsn); !err.ok()) die("dsn", err.Text().c_str());
  const int conns = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  const long first = argc == 5 ? std::atol(argv[4]) : 0;
  mysql_library_init(0, nullptr, nullptr);
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(seconds));
  std::vector<std::vector<double>> lat(conns);
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back(worker, std::cref(dsn), first, i, conns, until, &lat[i]);
  }
  for (auto& t : threads) t.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  double sum = 0;
  for (double v : all) sum += v;
  const size_t n = all.size();
  std::printf("queries %zu qps %.1f mean_ms %.3f p99_ms %.3f\n", n, n / elapsed, n ? sum / n : 0.0,
              n ? all[std::min(n - 1, n * 99 / 100)] : 0.0);
  mysql_library_end();
  return 0;
}
