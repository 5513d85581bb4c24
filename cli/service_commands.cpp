// expose, unexpose, services, forward, unforward, discover, models and
// desktop.
#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/human_output.hpp"
#include "cli/output.hpp"
#include "cli/requests.hpp"

namespace tervik::cli {

namespace {

json::Value text_list(const std::vector<std::string>& items) {
  json::Value::Array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

json::Value optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// Whether a removal's reply ({"removed": ...}) says that something went.
bool removed(const json::Value& reply) {
  const auto* object = reply.as_object();
  if (!object) return true;
  const json::Value* flag = object->find("removed");
  if (!flag || !flag->as_bool()) return true;
  return *flag->as_bool();
}

}  // namespace

std::pair<std::string, std::string> split_forward_target(std::string_view target) {
  auto dot = target.rfind('.');
  if (dot == std::string_view::npos) throw Error("use <service>.<machine>, e.g. web.studio");
  return {std::string(target.substr(0, dot)), std::string(target.substr(dot + 1))};
}

json::Value expose_body(const CliCommand::Expose& command) {
  return json::Value::Object{{"name", command.name},
                             {"port", static_cast<unsigned>(command.port)},
                             {"host", nullptr},
                             {"protocol", command.protocol},
                             {"description", optional_text(command.description)},
                             {"allow", text_list(command.to)}};
}

json::Value forward_body(std::string_view machine, std::string_view service, std::optional<std::uint16_t> port) {
  json::Value local_port = port ? json::Value(static_cast<unsigned>(*port)) : json::Value(nullptr);
  return json::Value::Object{{"machine", machine}, {"service", service}, {"local_port", local_port}};
}

boost::asio::awaitable<void> run_expose(const ControlClient& client, const CliCommand::Expose& command, bool json) {
  auto service = co_await post_as<ServiceInfo>(client, "/v1/services", expose_body(command));
  print_exposed_service(json, service);
}

boost::asio::awaitable<void> run_unexpose(const ControlClient& client, const CliCommand::Unexpose& command) {
  auto reply = co_await delete_as<json::Value>(client, "/v1/services/" + path_encode(command.name));
  if (!removed(reply)) {
    write_stdout(fmt::format("no service '{}' is exposed here; nothing was removed\n", terminal_safe(command.name)));
    co_return;
  }
  write_stdout(fmt::format("'{}' is no longer exposed\n", command.name));
}

boost::asio::awaitable<void> run_services(const ControlClient& client, bool json) {
  auto view = co_await get_as<ServicesView>(client, "/v1/services");
  print_services(json, view);
}

boost::asio::awaitable<void> run_forward(const ControlClient& client, const CliCommand::Forward& command, bool json) {
  auto [service, machine] = split_forward_target(command.target);
  auto forward = co_await post_as<ForwardView>(client, "/v1/forwards", forward_body(machine, service, command.port));
  print_forward(json, forward);
}

boost::asio::awaitable<void> run_unforward(const ControlClient& client, const CliCommand::Unforward& command) {
  auto reply = co_await delete_as<json::Value>(client, fmt::format("/v1/forwards/{}", command.port));
  if (!removed(reply)) {
    write_stdout(fmt::format("no forward on port {}; nothing was removed\n", command.port));
    co_return;
  }
  write_stdout(fmt::format("stopped forwarding port {}\n", command.port));
}

boost::asio::awaitable<void> run_discover(const ControlClient& client, bool ports, bool json) {
  std::string path = ports ? "/v1/services/candidates?ports=true" : "/v1/services/candidates";
  auto candidates = co_await get_as<std::vector<ServiceInfo>>(client, path);
  print_candidates(json, candidates);
}

boost::asio::awaitable<void> run_models(const ControlClient& client, const std::optional<ModelsCommand>& command,
                                        bool json) {
  ModelsCommand chosen = command.value_or(ModelsCommand{});
  if (auto* share = std::get_if<ModelsCommand::Share>(&chosen.value)) {
    json::Value body = json::Value::Object{{"server", share->server}, {"allow", text_list(share->to)}};
    auto service = co_await post_as<ServiceInfo>(client, "/v1/models/share", body);
    write_stdout(fmt::format("sharing {} (port {}) with {} as '{}'\n", terminal_safe(service.description.value_or("")),
                             service.port, shared_with_text(share->to), terminal_safe(service.name)));
  } else if (auto* unshare = std::get_if<ModelsCommand::Unshare>(&chosen.value)) {
    auto reply = co_await delete_as<json::Value>(client, "/v1/models/share/" + path_encode(unshare->server));
    if (!removed(reply)) {
      write_stdout(fmt::format("'{}' is not shared; nothing was removed\n", terminal_safe(unshare->server)));
      co_return;
    }
    write_stdout(fmt::format("stopped sharing {}\n", unshare->server));
  } else {
    auto view = co_await get_as<ModelsView>(client, "/v1/models");
    print_models(json, view);
  }
}

boost::asio::awaitable<void> run_desktop(const ControlClient& client, const DesktopCommand& command, bool json) {
  if (auto* share = std::get_if<DesktopCommand::Share>(&command.value)) {
    json::Value body = json::Value::Object{{"allow", text_list(share->to)}};
    auto view = co_await post_as<DesktopShareView>(client, "/v1/desktop/share", body);
    print_desktop_shared(json, view.screen_sharing_enabled, view.shared, share->to);
  } else if (std::holds_alternative<DesktopCommand::Unshare>(command.value)) {
    auto view = co_await delete_as<DesktopShareView>(client, "/v1/desktop/share");
    print_desktop_unshared(json, view.screen_sharing_enabled, view.shared);
  } else {
    const auto& open = std::get<DesktopCommand::Open>(command.value);
    json::Value body = json::Value::Object{{"machine", open.machine}};
    auto opened = co_await post_as<DesktopOpened>(client, "/v1/desktop/open", body);
    print_desktop_opened(json, opened);
  }
}

}  // namespace tervik::cli
