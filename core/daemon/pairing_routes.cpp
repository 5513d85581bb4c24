// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched
// with its allocation in larger coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/daemon/pairing_routes.hpp"

#include "core/control/json_body.hpp"
#include "core/daemon/pairing.hpp"

namespace tervik::pairing {

namespace asio = boost::asio;

namespace {

control::Response view_reply(const PairingView& view) { return control::Response::json(json::to_json_compact(view)); }

}  // namespace

// Each handler captures its own shared_ptr to the daemon, so the daemon lives at least as long as
// the registered routes.
void add_pairing_routes(control::Router& router, std::shared_ptr<daemon::Daemon> daemon) {
  router.post("/v1/circle/pair/host", [daemon](control::Request&) -> boost::asio::awaitable<control::Response> {
    // Awaited because the code must be allocated and the key exchange message sent before there is
    // a code to show; a failure up to then leaves no job behind.
    PairingView view = co_await start_host_pairing(daemon);
    co_return view_reply(view);
  });
  router.post("/v1/circle/pair/guest", [daemon](control::Request& req) -> boost::asio::awaitable<control::Response> {
    auto body = control::read_json_body<GuestPairRequest>(req);
    // Replies while the job is still connecting: a mistyped code or unreachable mailbox shows up
    // later as the job's failed state, read through the GET route.
    co_return view_reply(start_guest_pairing(daemon, std::move(body.code)));
  });
  router.get("/v1/circle/pair/{job}", [daemon](control::Request& req) -> boost::asio::awaitable<control::Response> {
    co_return view_reply(daemon->pairing_jobs.view(req.param("job")));
  });
  router.del("/v1/circle/pair/{job}", [daemon](control::Request& req) -> boost::asio::awaitable<control::Response> {
    daemon->pairing_jobs.cancel(req.param("job"));
    co_return control::Response::json(R"({"ok":true})");
  });
  router.post("/v1/circle/pair/{job}/confirm",
              [daemon](control::Request& req) -> boost::asio::awaitable<control::Response> {
                std::string job = req.param("job");
                // Parsed before the parked exchange is taken, so a body that fails to parse leaves
                // it with the job.
                auto body = control::read_json_body<ConfirmRequest>(req);
                auto pending = daemon->pairing_jobs.take_pending(job);
                // Holds the request open until the outcome is recorded, including up to 30 seconds
                // for the acknowledgement; with accept false the view below shows the job
                // cancelled.
                co_await confirm_pairing(daemon, job, std::move(pending), body.accept);
                co_return view_reply(daemon->pairing_jobs.view(job));
              });
}

}  // namespace tervik::pairing
