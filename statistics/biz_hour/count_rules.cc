/*
 * Adds what one log row contributes to the worker's record for the row's owner. Each Count
 * function picks the record through WorkerLocals::Records and changes it according to the row's
 * operation, with uploads and downloads going to separate fields. Size is a net figure: task-hour
 * uploads add to it and file removals take away from it, so it can go below zero.
 */
#include "statistics/biz_hour/count_rules.h"

#include "statistics/biz_hour/period.h"

namespace statistics::biz_hour {

using common::Operation;

int sizeClass(int64_t size) {
  static constexpr int64_t kBounds[] = {10485760LL,   104857600LL,  209715200LL,  524288000LL,
                                        1073741824LL, 2147483648LL, 5368709120LL, 10737418240LL};
  int cls = 0;
  for (int64_t b : kBounds) {
    // The bounds are exclusive: 10485759 is class 0, 10485760 is class 1, and 10737418240 or more
    // passes all eight bounds and gives 8.
    if (size < b) return cls;
    ++cls;
  }
  return cls;
}

void addSizeClass(common::HourCounters* c, int cls) {
  int64_t* fields[] = {&c->FileCntUpS1, &c->FileCntUpS2, &c->FileCntUpS3,
                       &c->FileCntUpS4, &c->FileCntUpS5, &c->FileCntUpS6,
                       &c->FileCntUpS7, &c->FileCntUpS8, &c->FileCntUpS9};
  // cls indexes the array unchecked, so it must be 0 to 8, the range sizeClass returns; the array
  // order ties class 0 to S1.
  ++*fields[cls];
}

namespace {

// The period seconds [from, to) of a span (from >= to marks nothing).
struct Span {
  int from = 0, to = 0;
};

template <class Rec>
void addSpan(const common::LogTaskHourRow& r, const Span& span, Rec* rec) {
  if (r.operation == Operation::kUp) {
    rec->TrafficUp += r.traffic;
    rec->Size += r.size;
    maxRule(&rec->MaxBitrateUp, r.maxBitrate);
    minRule(&rec->MinBitrateUp, r.minBitrate);
    // Marks the seconds in the period, next to the sums, so that both come from the same row.
    rec->PeriodStrUp.SetRange(span.from, span.to);
  } else {
    rec->TrafficDown += r.traffic;
    maxRule(&rec->MaxBitrateDown, r.maxBitrate);
    minRule(&rec->MinBitrateDown, r.minBitrate);
    rec->PeriodStrDown.SetRange(span.from, span.to);
  }
}

void addFile(const common::LogFileRow& r, int cls, common::HourCounters* rec) {
  if (r.operation == Operation::kUp) {
    addSizeClass(rec, cls);
    ++rec->FileCntUp;
  } else if (r.operation == Operation::kDown) {
    ++rec->FileCntDown;
  } else if (r.operation == Operation::kRemove) {
    rec->Size -= r.finishSize;
  }
}

// Adds one to up or down of the operation; other operations add nothing.
void countUpDown(Operation op, int64_t* up, int64_t* down) {
  if (op == Operation::kUp) ++*up;
  if (op == Operation::kDown) ++*down;
}

}  // namespace

void CountTaskHour(const common::LogTaskHourRow& r, WorkerLocals* l) {
  // Returns before Records is called, since asking for the record is what makes one.
  if (r.operation != Operation::kUp && r.operation != Operation::kDown) return;
  Span span;
  periodRange(r.startAt, r.finishAt, &span.from, &span.to);
  addSpan(r, span, &l->Records(r.owner));
}

void CountFile(const common::LogFileRow& r, WorkerLocals* l) {
  // addFile reads the class for kUp alone; the 0 for other operations is a filler and counts
  // nothing.
  const int cls = r.operation == Operation::kUp ? sizeClass(r.size) : 0;
  addFile(r, cls, &l->Records(r.owner));
}

void CountPackage(const common::LogPackageRow& r, WorkerLocals* l) {
  auto& rec = l->Records(r.owner);
  countUpDown(r.operation, &rec.PackageCntUp, &rec.PackageCntDown);
}

void CountTask(const common::LogTaskRow& r, WorkerLocals* l) {
  auto& rec = l->Records(r.owner);
  countUpDown(r.operation, &rec.TaskCntUp, &rec.TaskCntDown);
}

}  // namespace statistics::biz_hour
