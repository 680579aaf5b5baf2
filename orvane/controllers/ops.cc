/*
 * Answers the operations paths with small controllers that setupOpsRoutes registers as factories,
 * so each factory call makes a fresh controller. What outlives a controller is captured in its
 * factory: the registry pointer and one shared probe. All three controllers report Quick. Only
 * readiness may have to wait: WaitAhead obtains the result or leaves a callback with the probe,
 * and Get then turns the stored result into the answer.
 */
#include "orvane/controllers/ops.h"

#include <memory>

#include "orvane/common/common.h"
#include "orvane/metrics/exposition.h"
#include "orvane/metrics/readiness.h"
#include "orvane/metrics/ready_probe.h"

namespace orvane::controllers {
namespace {

constexpr std::string_view kMetricsPath = "/metrics";
constexpr std::string_view kHealthPath = "/healthz";
constexpr std::string_view kReadyPath = "/readyz";

class MetricsController : public web::Controller {
 public:
  explicit MetricsController(const metrics::Registry* registry) : registry_(registry) {}
  bool Quick() const override { return true; }
  void Get() override {
    // Checked before anything is rendered, so a refused caller costs no read of the pools or the
    // registry.
    if (!common::IsPrivateCaller(Ctx().remote_ip)) {
      SetStatus(403);
      SetJsonText(R"({"errno":101})");
      return ServeJSON();
    }
    const metrics::Pools pools{common::DBmysqlLog.get(), common::DBmysqlReport.get(),
                               common::DBmysqlUser.get()};
    Rsp().content_type = metrics::kContentType;
    Rsp().body = metrics::Render(*registry_, pools, ORVANE_VERSION);
  }

 private:
  const metrics::Registry* registry_;
};

class HealthController : public web::Controller {
 public:
  bool Quick() const override { return true; }
  void Get() override {
    SetJsonText(R"({"status":"ok"})");
    ServeJSON();
  }
};

// Answered on the socket thread: the probe's result, at most a second old,
// is waited for without a thread (metrics/ready_probe.h).
class ReadyController : public web::Controller {
 public:
  explicit ReadyController(std::shared_ptr<metrics::ReadyProbe> probe) : probe_(std::move(probe)) {}
  bool Quick() const override { return true; }
  // ready_ is set either here (a result fresh enough) or by the probe's
  // thread before done (none), never both.
  bool WaitAhead(std::function<void()> done) override {
    // True means wait: the callback fills ready_ before it calls done, so Get finds it set. The
    // callback holds a bare this, so the controller must live until it has run.
    std::optional<metrics::Readiness> now =
        probe_->Get([this, done = std::move(done)](const metrics::Readiness& r) {
          ready_ = r;
          done();
        });
    if (!now) return true;
    ready_ = std::move(now);
    return false;
  }
  void Get() override {
    if (!ready_) ready_ = probe_->Now();  // not read through a server
    if (!ready_->Ready()) SetStatus(503);
    SetJsonText(metrics::ReadinessJson(*ready_));
    ServeJSON();
  }

 private:
  std::shared_ptr<metrics::ReadyProbe> probe_;
  std::optional<metrics::Readiness> ready_;
};

}  // namespace

// Whole-string match: "/healthz?x=1" would give false, so callers pass the path without its query.
bool IsOpsPath(std::string_view path) {
  return path == kMetricsPath || path == kHealthPath || path == kReadyPath;
}

void setupOpsRoutes(web::Router* router, const metrics::Registry* registry) {
  router->Add(std::string(kMetricsPath),
              [registry] { return std::make_unique<MetricsController>(registry); });
  router->Add<HealthController>(std::string(kHealthPath));
  // Made once, outside the factory: a probe per controller would share no results. The lambda
  // reads DBmysqlReport at each check because main registers routes before the pools are opened.
  auto probe = std::make_shared<metrics::ReadyProbe>(
      [] { return metrics::CheckReadiness(db::PoolPtr(common::DBmysqlReport).get()); });
  router->Add(std::string(kReadyPath),
              [probe] { return std::make_unique<ReadyController>(probe); });
}

}  // namespace orvane::controllers
