/*
 * Writes the service's metrics as one string in the Prometheus text format. Render() calls the
 * section writers in a fixed order, and each appends to the same string: first the HELP and TYPE
 * lines of a family, then its samples. The figures come from the registry, the cache,
 * authentication and scope counters, the database pools and /proc. Nothing is kept between calls,
 * and the sources are read one after another, so a page written under load is not a snapshot of a
 * single instant.
 */
#include "orvane/metrics/exposition.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "orvane/common/auth_counts.h"
#include "orvane/common/scope_counts.h"
#include "utils/cache/get_stats.h"

namespace orvane::metrics {
namespace {

// A label value with \, " and line ends escaped.
std::string Escaped(const std::string& value) {
  // Unescaped, a quote would end the label value early and a line end would split the sample. For
  // example, a"b becomes a\"b.
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Must come once per family and before its samples. The help text is written as it is, so it must
// hold no line end or backslash.
void Family(std::string* out, const char* name, const char* type, const char* help) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

// The labels are taken as finished text; callers pass outside values through Escaped() first.
void Sample(std::string* out, const std::string& name_and_labels, uint64_t value) {
  *out += name_and_labels;
  *out += ' ';
  *out += std::to_string(value);
  *out += '\n';
}

void Requests(std::string* out, const Registry& r) {
  Family(out, "orvane_http_requests_total", "counter",
         "HTTP answers given, by matched route (other: no route) and status.");
  for (size_t i = 0; i < r.Labels().size(); ++i) {
    // The text is left open inside the route label; the quote that closes it is added with the
    // code label below.
    const std::string route = "orvane_http_requests_total{route=\"" + Escaped(r.Labels()[i]);
    const RouteStats& s = r.Stats(i);
    for (size_t code = 0; code < kStatuses; ++code) {
      // Relaxed order is enough, as each counter is read for itself and orders no other data.
      const uint64_t n = s.by_status[code].load(std::memory_order_relaxed);
      // Statuses never given are left out, so a series first appears with its first answer.
      if (n == 0) continue;
      // The index counts from kFirstStatus, so adding that constant gives back the HTTP status.
      Sample(out, route + "\",code=\"" + std::to_string(code + kFirstStatus) + "\"}", n);
    }
  }
}

// Nine fixed decimals keep single nanoseconds: 1500000000 becomes 1.500000000. A double is exact
// up to 2^53 ns, about 104 days in total; beyond that the last digits are rounded.
std::string Seconds(uint64_t nanos) {
  std::ostringstream s;
  s.precision(9);
  s << std::fixed << static_cast<double>(nanos) / 1e9;
  return s.str();
}

void Durations(std::string* out, const Registry& r) {
  const std::string name = "orvane_http_request_duration_seconds";
  Family(out, name.c_str(), "histogram",
         "Time from the first bytes of a request to its answer, by matched route.");
  for (size_t i = 0; i < r.Labels().size(); ++i) {
    const std::string route = "route=\"" + Escaped(r.Labels()[i]) + "\"";
    const RouteStats& s = r.Stats(i);
    // The registry counts each request in one bucket, but the format wants every bucket to include
    // the smaller ones. Counts of 2, 3 and 1 are written as 2, 5 and 6.
    uint64_t cumulative = 0;
    for (size_t b = 0; b < s.buckets.size(); ++b) {
      cumulative += s.buckets[b].load(std::memory_order_relaxed);
      // The bucket past the last label takes everything slower and is written as +Inf.
      const char* le = b < kBucketLabels.size() ? kBucketLabels[b] : "+Inf";
      Sample(out, name + "_bucket{" + route + ",le=\"" + le + "\"}", cumulative);
    }
    *out +=
        name + "_sum{" + route + "} " + Seconds(s.sum_nanos.load(std::memory_order_relaxed)) + "\n";
    // Using the running total, not a separate counter, keeps _count equal to the last bucket even
    // if requests finish meanwhile.
    Sample(out, name + "_count{" + route + "}", cumulative);
  }
}

// Both arrays must have three elements in the same order, since labels[i] names values[i]. Zeros
// are written too, unlike in Requests().
void Results(std::string* out, const char* name, const char* help, const char* const labels[3],
             const uint64_t values[3]) {
  Family(out, name, "counter", help);
  for (int i = 0; i < 3; ++i) {
    Sample(out, std::string(name) + "{result=\"" + labels[i] + "\"}", values[i]);
  }
}

void PoolGauges(std::string* out, const Pools& pools) {
  Family(out, "orvane_db_pool_connections", "gauge",
         "MySQL pool connections, by database and state.");
  const std::pair<const char*, db::Pool*> all[] = {
      {"log", pools.log}, {"report", pools.report}, {"user", pools.user}};
  for (const auto& [db_name, pool] : all) {
    // A database without a pool gets no samples, as opposed to samples of 0.
    if (pool == nullptr) continue;
    // Negative figures are raised to 0 before the casts below; as uint64_t, -1 would read
    // 18446744073709551615.
    const db::PoolUse use = db::Use(*pool);
    const std::string prefix = std::string("orvane_db_pool_connections{db=\"") + db_name;
    Sample(out, prefix + "\",state=\"in_use\"}",
           static_cast<uint64_t>(std::max<int64_t>(0, use.in_use)));
    Sample(out, prefix + "\",state=\"idle\"}",
           static_cast<uint64_t>(std::max<int64_t>(0, use.idle)));
  }
}

// Start of this process in seconds since the epoch: its start in clock ticks
// after boot (/proc/self/stat, field 22) plus the boot time (/proc/stat).
double StartTime() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The last parenthesis is the right one, because the name may contain a ')' itself.
  const size_t paren = text.rfind(')');  // the command name may hold blanks
  if (paren == std::string::npos) return 0;
  // Skips the parenthesis and the blank after it, so the first word read is field 3. The loop
  // reads 20 words and leaves field 22 in field.
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;  // after the name: field 3 on
  const double ticks = std::strtod(field.c_str(), nullptr);
  std::ifstream boot("/proc/stat");
  std::string line;
  double btime = 0;
  while (std::getline(boot, line)) {
    // rfind with position 0 tests only the start of the line; 6 is the length of "btime " with its
    // blank.
    if (line.rfind("btime ", 0) == 0) btime = std::strtod(line.c_str() + 6, nullptr);
  }
  // With a boot time of 1700000000 and 250000 ticks at 100 a second, the result is 1700002500.
  return btime + ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident set size: pages in /proc/self/statm (second field).
uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  // Both start at 0, so an unreadable file gives 0 bytes. Otherwise 3000 pages of 4096 bytes give
  // 12288000.
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

void Process(std::string* out) {
  Family(out, "process_start_time_seconds", "gauge",
         "Start time of the process since unix epoch in seconds.");
  std::ostringstream start;
  // Together with std::fixed this writes plain digits and hundredths; the default format would
  // shorten the time to something like 1.7e+09.
  start.precision(2);
  start << std::fixed << StartTime();
  *out += "process_start_time_seconds " + start.str() + "\n";
  Family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  Sample(out, "process_resident_memory_bytes", ResidentBytes());
}

}  // namespace

std::string Render(const Registry& registry, const Pools& pools, const std::string& version) {
  std::string out;
  // Room to avoid repeated growth, not a limit.
  out.reserve(32 * 1024);
  Requests(&out, registry);
  Durations(&out, registry);

  static const char* const kCache[3] = {"hit", "miss", "error"};
  const cache::GetCounts gets = cache::CountsOfGets();
  // The order must match kCache above, as Results() pairs the two by index.
  const uint64_t get_values[3] = {gets.hit, gets.miss, gets.error};
  Results(&out, "orvane_cache_requests_total", "Cache reads of answers, by outcome.", kCache,
          get_values);
  static const char* const kAuth[3] = {"ok", "refused", "error"};
  const common::AuthCounts auth = common::CountsOfAuth();
  const uint64_t auth_values[3] = {auth.ok, auth.refused, auth.error};
  Results(&out, "orvane_auth_requests_total", "Token checks, by outcome.", kAuth, auth_values);

  const common::ScopeRefusalCounts refusals = common::CountsOfScopeRefusals();
  Family(&out, "orvane_scope_refusals_total", "counter",
         "Requests refused with errno 103 by the tenant scope, by reason.");
  Sample(&out, "orvane_scope_refusals_total{reason=\"wrong_company\"}", refusals.wrong_company);
  Sample(&out, "orvane_scope_refusals_total{reason=\"unknown_owner\"}", refusals.unknown_owner);

  PoolGauges(&out, pools);
  Family(&out, "orvane_http_connections", "gauge", "Open HTTP connections.");
  Sample(&out, "orvane_http_connections",
         static_cast<uint64_t>(std::max<int64_t>(0, registry.Connections())));
  Family(&out, "orvane_build_info", "gauge", "The service's version; always 1.");
  // The value is a constant; the information is in the version label.
  Sample(&out, "orvane_build_info{version=\"" + Escaped(version) + "\"}", 1);
  Process(&out);
  return out;
}

}  // namespace orvane::metrics
