// The state of the hourly per-user driver: the hour window, the phase, the
// two accumulators and the three name maps. The driver owns it; workers of a
// phase write into it under its locks; the writers read it after the phases.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "statistics/common/records.h"
#include "statistics/hourloop/hour_loop.h"
#include "statistics/hourloop/phase.h"
#include "utils/flat_map.h"
#include "utils/safemap.h"

namespace statistics::biz_hour {

// (project id, user id): ids are kept whole, whatever characters they hold.
using ProjectUserKey = std::pair<std::string, std::string>;

struct ProjectUserKeyHash {
  size_t operator()(const ProjectUserKey& k) const noexcept {
    size_t h = std::hash<std::string>{}(k.first);
    return h ^ (std::hash<std::string>{}(k.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

using RootUserMap = utils::FlatMap<std::string, common::BeanDataByRootUserHour>;
using ProjectUserMap =
    utils::FlatMap<ProjectUserKey, common::BeanDataByProjectUserHour, ProjectUserKeyHash>;

// What one hour collects; replaced by a fresh one after each saved hour.
struct HourData {
  RootUserMap hmDataByRootUserHour;        // under mtx
  ProjectUserMap hmDataByProjectUserHour;  // under mtx2
  utils::BeeMap<> hmRootUserName;          // root user id -> name
  utils::BeeMap<> hmUserName;              // user id -> name
  utils::BeeMap<> hmProjectName;           // project id -> name
};

struct HourState {
  HourState() : phase(&mtx) {}
  HourState(const HourState&) = delete;
  HourState& operator=(const HourState&) = delete;

  hourloop::HourWindow window;
  std::mutex mtx;   // root-user accumulator and the finished flags
  std::mutex mtx2;  // project-user accumulator
  hourloop::PhaseState phase;
  std::unique_ptr<HourData> data;
};

}  // namespace statistics::biz_hour
