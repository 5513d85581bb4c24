#include "core/daemon/routes.hpp"

#include "core/daemon/status_routes.hpp"
#include "core/daemon/agent_routes.hpp"
#include "core/daemon/approval_routes.hpp"
#include "core/daemon/circle_routes.hpp"
#include "core/daemon/config_routes.hpp"
#include "core/daemon/desktop_routes.hpp"
#include "core/daemon/doctor_route.hpp"
#include "core/daemon/models_routes.hpp"
#include "core/daemon/service_routes.hpp"
#include "core/daemon/update_routes.hpp"
#include "core/daemon/workshop_routes.hpp"
#include "core/daemon/pairing_routes.hpp"

namespace tervik::control {

Router build_control_router(std::shared_ptr<daemon::Daemon> daemon) {
  Router router;
  // Once the daemon is stopping it takes on nothing new: a session or a
  // setting given to it now would end with it a moment later. Asking it
  // to stop again is still fine.
  router.guard_changes([daemon](const Request& request) {
    if (daemon->stopping.load() && request.path != "/v1/shutdown") {
      throw Rejection(STOPPING_STATUS, std::string(STOPPING_REFUSAL));
    }
  });
  add_status_route(router, daemon);
  pairing::add_pairing_routes(router, daemon);
  daemon::add_circle_routes(router, daemon);
  daemon::add_service_routes(router, daemon);
  daemon::add_models_routes(router, daemon);
  daemon::add_desktop_routes(router, daemon);
  daemon::add_forward_routes(router, daemon);
  daemon::add_workshop_routes(router, daemon);
  daemon::add_doctor_route(router, daemon);
  daemon::add_update_routes(router, daemon);
  daemon::add_approval_routes(router, daemon);
  daemon::add_network_route(router, daemon);
  daemon::add_agent_routes(router, daemon);
  daemon::add_config_routes(router, daemon);
  add_shutdown_route(router, daemon);
  return router;
}

}  // namespace tervik::control
