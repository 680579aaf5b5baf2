// The counting rules of the hourly driver: what one parsed log row adds to a
// worker's records (a Count function per log table, written to the row's
// pending record, which is applied to its root user and its project user
// alike), and what a worker's record adds to the shared one (a Merge per log
// table).
#pragma once

#include <cstdint>
#include <iterator>

#include "statistics/biz_hour/worker_kit.h"
#include "statistics/common/log_rows.h"

namespace statistics::biz_hour {

// Size class (0 for S1 .. 8 for S9) of an up file of size bytes.
int sizeClass(int64_t size);
// Adds one file of class cls (0..8) to the counters.
void addSizeClass(common::HourCounters* c, int cls);

// m becomes the larger of m and v.
inline void maxRule(int64_t* m, int64_t v) {
  if (*m < v) *m = v;
}
// m is the smallest non-zero value seen, 0 while none was.
inline void minRule(int64_t* m, int64_t v) {
  if (*m == 0 && v != 0) *m = v;
  if (v != 0 && *m > v) *m = v;
}

// A span of operation kUp or kDown: traffic, bitrates, period seconds, and
// for kUp the size. Other operations make no record.
void CountTaskHour(const common::LogTaskHourRow& row, WorkerLocals* l);
// Every file row makes its records: kUp counts the file and its size class,
// kDown the file, kRemove takes finishSize off Size.
void CountFile(const common::LogFileRow& row, WorkerLocals* l);
// Every row makes its records; kUp and kDown count a package, a task.
void CountPackage(const common::LogPackageRow& row, WorkerLocals* l);
void CountTask(const common::LogTaskRow& row, WorkerLocals* l);

// The merges: Merge{}(shared, own) adds the fields its table fills.
struct MergeTaskHour {
  template <class Shared, class Own>
  void operator()(Shared& sh, const Own& own) const {
    sh.TrafficUp += own.TrafficUp;
    sh.TrafficDown += own.TrafficDown;
    sh.Size += own.Size;
    maxRule(&sh.MaxBitrateUp, own.MaxBitrateUp);
    maxRule(&sh.MaxBitrateDown, own.MaxBitrateDown);
    minRule(&sh.MinBitrateUp, own.MinBitrateUp);
    minRule(&sh.MinBitrateDown, own.MinBitrateDown);
    addPeriod(&sh.PeriodStrUp, own.PeriodStrUp);
    addPeriod(&sh.PeriodStrDown, own.PeriodStrDown);
  }
};

// Adds the listed counters.
template <int64_t common::HourCounters::*... fields>
struct MergeCounts {
  void operator()(common::HourCounters& sh, const common::HourCounters& own) const {
    ((sh.*fields += own.*fields), ...);
  }
};

using MergeFile =
    MergeCounts<&common::HourCounters::FileCntUpS1, &common::HourCounters::FileCntUpS2,
                &common::HourCounters::FileCntUpS3, &common::HourCounters::FileCntUpS4,
                &common::HourCounters::FileCntUpS5, &common::HourCounters::FileCntUpS6,
                &common::HourCounters::FileCntUpS7, &common::HourCounters::FileCntUpS8,
                &common::HourCounters::FileCntUpS9, &common::HourCounters::FileCntUp,
                &common::HourCounters::FileCntDown, &common::HourCounters::Size>;
using MergePackage =
    MergeCounts<&common::HourCounters::PackageCntUp, &common::HourCounters::PackageCntDown>;
using MergeTask = MergeCounts<&common::HourCounters::TaskCntUp, &common::HourCounters::TaskCntDown>;

}  // namespace statistics::biz_hour
