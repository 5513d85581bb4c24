// Routes of subsystems that are not built yet: each answers 501 with an
// error body that names what is missing ("the workshop is not built into this
// version of tervik yet"), so that its command prints a sentence instead of
// a bare "error: ".
//
// The list is in unbuilt_routes.cpp, one line per route. When a subsystem's
// routes land, delete their lines; a line whose route is registered already
// is skipped, so a forgotten line does no harm.
//
//     Router router;
//     add_status_route(router, daemon);   // ... every built route first
//     add_unbuilt_routes(router);         // then the stand-ins, last
#pragma once

#include "core/control/server.hpp"

namespace tervik::control {

// Registers the stand-in of every listed route that `router` does not serve
// yet. Call it after every built route has been registered.
void add_unbuilt_routes(Router& router);

}  // namespace tervik::control
