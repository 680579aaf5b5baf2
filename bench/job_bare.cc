// The bare-client baseline of the job benchmark: reads the rows the job reads
// for one hour (the same slice queries, six in parallel per table) and inserts
// the same number of report rows one by one, one transaction per table, into
// a scratch hour that it deletes again. Prints the times in milliseconds.
// The inserts run on a plain client connection (bare_insert.h); with "bulk"
// last, as multi-row inserts of 1,000 rows: the limit of bulk inserts; with
// "load", each table's rows as one LOAD DATA LOCAL INFILE from memory: the
// limit of bulk writes.
//
//   job_bare LOG_DSN REPORT_DSN "HOUR START" ROOT_ROWS PROJECT_ROWS OVERVIEW_ROWS USER_ROWS
//            LOG_CONFIG [bulk|load]
// LOG_CONFIG names the logging configuration (the job's, so that both log alike).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_insert.h"
#include "utils/db/db_mysql.h"
#include "utils/db/dsn.h"
#include "utils/dt.h"
#include "utils/log.h"

namespace {

struct Query {
  const char* sql;
  std::vector<std::string> extra;
};

const Query kQueries[] = {
    {"select user_id,user_name,project_id,project_name, operation,allocated_bitrate,max_bitrate,"
     "min_bitrate,average_bitrate, peer_ip,traffic,period,size,root_user_id,root_user_name, "
     "start_at,finish_at from log_task_hour where finish_at >= ? and finish_at < ?",
     {}},
    {"select user_id,user_name,project_id,project_name,operation, state,size,root_user_id,"
     "root_user_name,finish_size from log_file where operation_at >= ? and operation_at < ? and "
     "state in (?)",
     {"2"}},
    {"select root_user_id,root_user_name,project_id,project_name,user_id,user_name, operation "
     "from log_package where operation_at >= ? and operation_at < ? and state in (?)",
     {"2"}},
    {"select user_id,user_name,project_id,project_name, operation,size, root_user_id,"
     "root_user_name from log_task where finish_at >= ? and finish_at < ? and state in (?,?)",
     {"2", "3"}},
    {"select user_id,user_name,product_code,company_id from user where create_at >= ? and "
     "create_at < ?",
     {}},
    {"select operator_id as user_id,action,company_id from log_op where operation_at >= ? and "
     "operation_at < ?",
     {}},
    {"select log_task_hour.size,log_task_hour.operation,log_task_hour.traffic,project.company_id "
     "from log_task_hour LEFT JOIN project ON project.id=log_task_hour.project_id where "
     "finish_at > ? and finish_at <= ?",
     {}},
    {"select log_file.user_id,log_file.operation,log_file.finish_size,project.company_id from "
     "log_file LEFT JOIN project ON project.id=log_file.project_id where operation_at >= ? and "
     "operation_at < ? and state in (?)",
     {"2"}},
};

double ms(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  const bool bulk = argc == 10 && std::string(argv[9]) == "bulk";
  const bool load = argc == 10 && std::string(argv[9]) == "load";
  if (argc != 9 && !bulk && !load) {
    std::fprintf(
        stderr,
        "usage: %s LOG_DSN REPORT_DSN HOUR ROOT PROJECT OVERVIEW USERS LOGCFG [bulk|load]\n",
        argv[0]);
    return 2;
  }
  db::Dsn reportDsn;
  if (auto err = db::ParseDsn(argv[2], &reportDsn); !err.ok()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 2;
  }
  const size_t perStatement = bulk ? 1000 : 1;
  if (auto err = utils::LoadLogConfig(argv[8]); !err.ok())
    std::fprintf(stderr, "%s\n", err.Text().c_str());
  auto logPool = db::OpenDB(argv[1], 0, 8, 8);
  auto reportPool = db::OpenDB(argv[2], 0, 2, 2);
  std::string hour = argv[3];

  auto t0 = std::chrono::steady_clock::now();
  size_t total = 0;
  std::string perQuery;  // each query's milliseconds, in order
  for (const Query& q : kQueries) {
    auto tq = std::chrono::steady_clock::now();
    std::vector<size_t> counts(6);
    std::vector<std::jthread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&, i] {
        db::Args args{utils::GetTimeStr(hour, 60, 6, i), utils::GetTimeStr(hour, 60, 6, i + 1)};
        for (const auto& e : q.extra) args.emplace_back(e);
        db::Rows rows;
        if (auto err = db::DoQuery(*logPool, q.sql, args, &rows); !err.ok())
          std::fprintf(stderr, "%s\n", err.Text().c_str());
        counts[i] = rows.size();
      });
    }
    threads.clear();
    for (size_t c : counts) total += c;
    perQuery += (perQuery.empty() ? "" : ",") + std::to_string(static_cast<int>(ms(tq)));
  }
  double readMs = ms(t0);

  bench::MysqlPtr bare = bench::Connect(reportDsn);
  auto t1 = std::chrono::steady_clock::now();
  std::string cols24 =
      "traffic_up,traffic_down,period_up,period_down,max_bitrate_up,max_bitrate_down,"
      "min_bitrate_up,min_bitrate_down,file_cnt_up_s1,file_cnt_up_s2,file_cnt_up_s3,"
      "file_cnt_up_s4,file_cnt_up_s5,file_cnt_up_s6,file_cnt_up_s7,file_cnt_up_s8,"
      "file_cnt_up_s9,file_cnt_up,file_cnt_down,package_cnt_up,package_cnt_down,task_cnt_up,"
      "task_cnt_down,size";
  struct Table {
    const char* name;
    std::string columns;
    size_t rows, numbers, texts;
  };
  const Table tables[] = {
      {"cr_data_by_root_user_hour", cols24 + ",user_id,user_name,dt",
       std::strtoul(argv[4], nullptr, 10), 24, 3},
      {"cr_data_by_project_user_hour", cols24 + ",user_id,user_name,project_id,project_name,dt",
       std::strtoul(argv[5], nullptr, 10), 24, 5},
      {"cr_overview", "cnt_n,cnt_a,size,traffic_up,traffic_down,company_id,dt",
       std::strtoul(argv[6], nullptr, 10), 5, 2},
  };
  for (const Table& t : tables) {
    if (load) {
      bench::LoadRows(bare.get(), t.name, t.columns, t.rows, t.numbers, t.texts);
    } else {
      bench::InsertRows(bare.get(), std::string("insert into ") + t.name + "(" + t.columns + ")",
                        t.rows, t.numbers, t.texts, perStatement);
    }
  }
  // user_info_dt: in transactions of 2000 by inserts, as the job stored new
  // users before; in one load, as it does now.
  size_t users = std::strtoul(argv[7], nullptr, 10);
  if (load) {
    bench::LoadRows(bare.get(), "user_info_dt", "user_id,user_name,product_code,dt", users, 0, 4);
  } else {
    for (size_t done = 0; done < users; done += 2000)
      bench::InsertRows(bare.get(), "insert into user_info_dt(user_id,user_name,product_code,dt)",
                        std::min<size_t>(2000, users - done), 0, 4, perStatement);
  }
  double insertMs = ms(t1);

  for (const char* t :
       {"cr_data_by_root_user_hour", "cr_data_by_project_user_hour", "cr_overview", "user_info_dt"})
    db::DoExec(*reportPool, std::string("delete from ") + t + " where dt = ?",
               {std::string("2000-01-01 00:00:00")});
  db::CloseDB(logPool);
  db::CloseDB(reportPool);
  std::printf("rows_read=%zu read_ms=%.0f (%s) insert_ms=%.0f total_ms=%.0f\n", total, readMs,
              perQuery.c_str(), insertMs, readMs + insertMs);
  return 0;
}
