// A fast stand-in for the authentication service, for benchmarks and fault
// tests: HTTP/1.1 keep-alive on 127.0.0.1, {"errno":0,"ret":1} to every
// request, optionally after a fixed delay (delayed answers overlap).
//
//   auth_stub PORT [DELAY_MS]
//
// Prints "auth_stub listening on PORT" once ready (PORT 0 picks a free port)
// and serves until SIGINT or SIGTERM; then prints the number of requests and
// TCP connections it served. SIGUSR1 prints the same line and goes on
// serving (the fault tests count the checks made after a load ended).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvane/tests/auth_stand_in.h"

namespace {

bool ParseNumber(const char* text, long max, long* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0, delay_ms = 0;
  if (argc < 2 || argc > 3 || !ParseNumber(argv[1], 65535, &port) ||
      (argc == 3 && !ParseNumber(argv[2], 3600 * 1000, &delay_ms))) {
    std::fprintf(stderr, "usage: auth_stub PORT [DELAY_MS]\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server's thread starts

  orvane_test::AuthStandInOptions opts;
  opts.port = static_cast<unsigned short>(port);
  opts.delay = std::chrono::milliseconds(delay_ms);
  opts.keep_heads = false;
  try {
    orvane_test::AuthStandIn server(opts);
    std::printf("auth_stub listening on %u\n", server.Port());
    std::fflush(stdout);
    int sig = SIGUSR1;
    while (sig == SIGUSR1) {
      sigwait(&stop, &sig);
      std::printf("auth_stub served %d requests on %d connections\n", server.Requests(),
                  server.Connections());
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "auth_stub: %s\n", e.what());
    return 1;
  }
  return 0;
}
