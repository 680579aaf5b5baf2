// The statistics console: a single page and its scripts, served from the
// table of assets.h under one prefix route, "/console" (one entry in the
// metrics). It reads no token and holds no data: the page asks the public
// routes itself.
//
//   /console          301 to /console/
//   /console/         the page (index.html)
//   /console/<name>   the asset of that name; 404 for any other path
//
// Every asset answer carries its Content-Type, a strong ETag (If-None-Match
// naming it answers 304 without a body), "Cache-Control: no-cache" (the
// browser asks again and gets 304 while nothing changed), a
// Content-Security-Policy that allows only this origin's scripts, styles
// and requests (no inline script or style, no other host), and
// "X-Content-Type-Options: nosniff". Answered on the socket thread.
#pragma once

#include <string_view>

#include "orvane/web/web.h"

namespace orvane::console {

// [http] console: false answers 404 on every console path. Written once at
// start-up, before the server starts.
extern bool Enabled;

inline constexpr std::string_view kPrefix = "/console";
inline constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

// The answer for req (a GET whose path begins with kPrefix).
void Serve(const web::Request& req, web::Response* rsp);

// Registers the prefix route.
void setupConsoleRoute(web::Router* router);

}  // namespace orvane::console
