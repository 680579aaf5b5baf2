// The log rows the two hourly drivers read: one struct per select list, each
// statement beside the struct it fills, so that a cell's position is written
// down once. Text fields are views into the row's cells and are valid while
// that row is (a db::RowStream's current row, until Next()).
//
// A row is parsed in two steps, because a phase logs its progress line in
// between: ParseCells takes the text cells, throws std::runtime_error when the
// row has fewer cells than the select list, and is false for a row the phase
// does not count at all; ParseNumbers then reads the number cells that the
// counting rules use (with utils::Atoi/Atoi64: a cell that is not a number is
// logged with the place where and reads 0). Numbers no rule uses for the
// row's operation are not read, and stay 0.
#pragma once

#include <cstdint>
#include <source_location>
#include <string_view>

#include "utils/db/db_mysql.h"

namespace statistics::common {

// The operation code of a log row. Other codes occur, and are none of these.
enum class Operation : int64_t {
  kUp = 1,      // upload
  kDown = 2,    // download
  kRemove = 4,  // log_file only: removes stored bytes
};

// Who a row of the per-user driver belongs to.
struct RowOwner {
  std::string_view rootUserId, rootUserName;
  std::string_view projectId, projectName;
  std::string_view userId, userName;
};

// ---- The per-user driver (biz_hour): one slice of each log table.

inline constexpr const char* kSqlTaskHour =
    "select user_id,user_name,project_id,project_name, "
    "operation,allocated_bitrate,max_bitrate,min_bitrate,average_bitrate, "
    "peer_ip,traffic,period,size,root_user_id,root_user_name, start_at,finish_at "
    "from log_task_hour where finish_at >= ? and finish_at < ?";
// A transfer span. The numbers are read for kUp and kDown only, size for kUp.
struct LogTaskHourRow {
  RowOwner owner;
  Operation operation{};
  int64_t maxBitrate = 0, minBitrate = 0, traffic = 0, size = 0;
  std::string_view startAt, finishAt;
};

inline constexpr const char* kSqlFile =
    "select user_id,user_name,project_id,project_name,operation, "
    "state,size,root_user_id,root_user_name,finish_size "
    "from log_file where operation_at >= ? and operation_at < ? and state in (?)";
// A file operation; size is read for kUp, finishSize for kRemove.
struct LogFileRow {
  RowOwner owner;
  Operation operation{};
  int64_t size = 0, finishSize = 0;
};

inline constexpr const char* kSqlPackage =
    "select root_user_id,root_user_name,project_id,project_name,user_id,user_name, "
    "operation from log_package where operation_at >= ? and operation_at < ? and state in (?)";
struct LogPackageRow {
  RowOwner owner;
  Operation operation{};
};

inline constexpr const char* kSqlTask =
    "select user_id,user_name,project_id,project_name, operation,size, "
    "root_user_id,root_user_name from log_task where finish_at >= ? and finish_at < ? "
    "and state in (?,?)";
struct LogTaskRow {
  RowOwner owner;
  Operation operation{};
};

// ---- The company overview (biz_hour_root). The company of a log row is its
// project's (a left join: empty when the project is missing).

inline constexpr const char* kSqlNewUsers =
    "select user_id,user_name,product_code,company_id from user where create_at >= ? and "
    "create_at < ?";
struct UserRow {
  std::string_view userId, userName, productCode, companyId;
};

inline constexpr const char* kSqlOperators =
    "select operator_id as user_id,action,company_id from log_op where operation_at >= ? and "
    "operation_at < ?";
// An operator's action (the action itself is not used). A row without
// operator or without company is not counted: ParseCells is false.
struct LogOpRow {
  std::string_view operatorId, companyId;
};

inline constexpr const char* kSqlCompanyTaskHour =
    "select log_task_hour.size,log_task_hour.operation,log_task_hour.traffic,project.company_id "
    "from log_task_hour LEFT JOIN project ON project.id=log_task_hour.project_id where "
    "finish_at > ? and finish_at <= ?";
struct CompanyTaskHourRow {
  int64_t size = 0;
  Operation operation{};
  int64_t traffic = 0;
  std::string_view companyId;
};

inline constexpr const char* kSqlCompanyFile =
    "select log_file.user_id,log_file.operation,log_file.finish_size,project.company_id from "
    "log_file LEFT JOIN project ON project.id=log_file.project_id where operation_at >= ? and "
    "operation_at < ? and state in (?)";
struct CompanyFileRow {
  Operation operation{};
  int64_t finishSize = 0;
  std::string_view companyId;
};

bool ParseCells(const db::Row& row, LogTaskHourRow* out);
bool ParseCells(const db::Row& row, LogFileRow* out);
bool ParseCells(const db::Row& row, LogPackageRow* out);
bool ParseCells(const db::Row& row, LogTaskRow* out);
bool ParseCells(const db::Row& row, UserRow* out);
bool ParseCells(const db::Row& row, LogOpRow* out);
bool ParseCells(const db::Row& row, CompanyTaskHourRow* out);
bool ParseCells(const db::Row& row, CompanyFileRow* out);

void ParseNumbers(const db::Row& row, LogTaskHourRow* out, std::source_location where);
void ParseNumbers(const db::Row& row, LogFileRow* out, std::source_location where);
void ParseNumbers(const db::Row& row, LogPackageRow* out, std::source_location where);
void ParseNumbers(const db::Row& row, LogTaskRow* out, std::source_location where);
inline void ParseNumbers(const db::Row&, UserRow*, std::source_location) {}
inline void ParseNumbers(const db::Row&, LogOpRow*, std::source_location) {}
void ParseNumbers(const db::Row& row, CompanyTaskHourRow* out, std::source_location where);
void ParseNumbers(const db::Row& row, CompanyFileRow* out, std::source_location where);

}  // namespace statistics::common
