// The request path of the HTTP layer: target (path and query string) and
// headers from arbitrary bytes, through the filter, routing, Prepare, a
// handler that needs no database, and Finish.
#include <cstddef>
#include <cstdint>
#include <string>

#include "orvane/controllers/biz/base.h"
#include "orvane/controllers/biz/orvane_biz.h"
#include "orvane/controllers/router.h"
#include "orvane/web/web.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

// Reads every parameter the handlers read, then answers like /index.html.
class EchoController : public orvane::biz::BaseController {
 public:
  void Get() override {
    for (const char* name : {"dt_start", "dt_end", "time_zone", "project_id", "company_id",
                             "start_at", "end_at", "user_id"}) {
      (void)Ctx().Query(name);
    }
    orvane::common::IndexRsp rsp;
    SetJsonText(utils::EncodeValue(rsp));
    ServeJSON();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  static orvane::web::Router router = [] {
    orvane::web::Router r;
    orvane::controllers::setupFilter(&r);
    const orvane::biz::Route& index = orvane::biz::Routes().front();  // "/index.html"
    r.Add(index.path, [&index] { return std::make_unique<orvane::biz::RouteController>(index); });
    r.Add<EchoController>("/echo");
    return r;
  }();
  orvane::biz::ShowRspBody = true;
  std::string in(reinterpret_cast<const char*>(data), size);
  // Layout: method \n target \n name: value \n name: value ...
  orvane::web::Request req;
  size_t pos = 0;
  auto next_line = [&]() {
    size_t e = in.find('\n', pos);
    std::string line = in.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
    pos = e == std::string::npos ? in.size() : e + 1;
    return line;
  };
  req.method = next_line();
  req.target = next_line();
  if (req.target.rfind("/x", 0) == 0) req.target = "/echo" + req.target.substr(2);
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  req.remote = "127.0.0.1:1";
  req.remote_ip = "127.0.0.1";
  while (pos < in.size()) {
    std::string line = next_line();
    size_t c = line.find(':');
    if (c == std::string::npos) continue;
    req.headers.emplace_back(line.substr(0, c), line.substr(c + 1));
  }
  orvane::web::Response rsp;
  router.Handle(req, &rsp);
  return 0;
}
