#include "orvane/controllers/ops.h"

#include <memory>

#include "orvane/common/common.h"
#include "orvane/metrics/exposition.h"
#include "orvane/metrics/readiness.h"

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

class ReadyController : public web::Controller {
 public:
  void Get() override {
    const metrics::Readiness r = metrics::CheckReadiness(common::DBmysqlReport.get());
    if (!r.Ready()) SetStatus(503);
    SetJsonText(metrics::ReadinessJson(r));
    ServeJSON();
  }
};

}  // namespace

bool IsOpsPath(std::string_view path) {
  return path == kMetricsPath || path == kHealthPath || path == kReadyPath;
}

void setupOpsRoutes(web::Router* router, const metrics::Registry* registry) {
  router->Add(std::string(kMetricsPath),
              [registry] { return std::make_unique<MetricsController>(registry); });
  router->Add<HealthController>(std::string(kHealthPath));
  router->Add<ReadyController>(std::string(kReadyPath));
}

}  // namespace orvane::controllers
