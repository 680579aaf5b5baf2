// The /metrics answer: the service's figures in the Prometheus text format
// 0.0.4, each family with its HELP and TYPE lines.
//
//   orvane_http_requests_total{route,code}          answers, statuses given
//   orvane_http_request_duration_seconds{route}     histogram, 0.0005 s to 10 s
//   orvane_cache_requests_total{result}             hit, miss, error
//   orvane_auth_requests_total{result}              ok, refused, error
//   orvane_scope_refusals_total{reason}             wrong_company, unknown_owner
//   orvane_db_pool_connections{db,state}            in_use, idle, read now
//   orvane_http_connections                         open connections
//   orvane_build_info{version}                      1
//   process_start_time_seconds, process_resident_memory_bytes   from /proc
#pragma once

#include <string>

#include "orvane/metrics/registry.h"
#include "utils/db/db_mysql.h"

namespace orvane::metrics {

inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The three pools by their label; a null pool (not opened) is left out.
struct Pools {
  db::Pool* log = nullptr;
  db::Pool* report = nullptr;
  db::Pool* user = nullptr;
};

std::string Render(const Registry& registry, const Pools& pools, const std::string& version);

}  // namespace orvane::metrics
