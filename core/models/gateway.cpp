// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched
// with its allocation in larger coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/models/gateway.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/util/async_mutex.hpp"
#include "core/util/error.hpp"
#include "core/util/json.hpp"
#include "core/util/log.hpp"
#include "core/util/overloaded.hpp"
#include "core/util/task_scope.hpp"
#include "core/util/text.hpp"

namespace tervik::models {

namespace asio = boost::asio;

namespace {

// Decides which requests the gateway accepts, which backend serves a model and what the gateway's
// own JSON replies hold. choose_route matches a model name against the list from
// gather_model_routes, which RouteCache keeps for concurrent callers. On a miss the cache runs
// build_routes: it gets the backends from the connector, lists them concurrently through list_all
// and makes a route for each id listed. The order of the backends is kept throughout, since
// choose_route and gateway_model_list favour earlier routes.
constexpr std::string_view LOG_TARGET = "tervik_core::models::gateway";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A header value that is not plain visible text (or tab) counts as empty.
bool header_text_ok(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b < 127);
  });
}

// The host part of a Host value, lower-cased: an IPv6 literal keeps its
// brackets ("[::1]"), any port is dropped.
std::string host_name_of(std::string_view value) {
  std::string lower = to_lowercase(value);
  // An IPv6 literal is cut at its bracket because the address itself holds colons: "[::1]:7781"
  // has the bracket at index 4, so "[::1" plus "]" comes back.
  if (!lower.empty() && lower.front() == '[') {
    auto close = lower.find(']');
    return (close == std::string::npos ? lower : lower.substr(0, close)) + "]";
  }
  return lower.substr(0, lower.find(':'));
}

// Expects a name from host_name_of, lower-cased and without a port. It must be longer than the 10
// characters of ".localhost", so "app.localhost" passes and a bare ".localhost" does not.
bool local_host_name(std::string_view name) {
  return name.empty() || name == "localhost" || name == "127.0.0.1" || name == "[::1]" ||
         (name.size() > 10 && name.substr(name.size() - 10) == ".localhost");
}

// Object members sorted by name, all the way down.
void sort_members(json::Value& value) {
  if (auto* array = value.as_array()) {
    for (auto& element : *array) sort_members(element);
  } else if (auto* object = value.as_object()) {
    std::vector<json::Object::Member> members(std::make_move_iterator(object->begin()),
                                              std::make_move_iterator(object->end()));
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::Object sorted;
    for (auto& [name, member] : members) {
      sort_members(member);
      sorted.insert_or_assign(std::move(name), std::move(member));
    }
    *object = std::move(sorted);
  }
}

// One entry of the gateway's model list; members in the byte order of
// their names.
struct ListedModel {
  std::string id;
  std::string object = "model";
  std::string owned_by;
};
// gateway_model_list does not call sort_members, so the names have to be listed in sorted order
// here.
BOOST_DESCRIBE_STRUCT(ListedModel, (), (id, object, owned_by))

struct ModelList {
  std::vector<ListedModel> data;
  std::string object = "list";
};
BOOST_DESCRIBE_STRUCT(ModelList, (), (data, object))

struct ErrorDetail {
  std::string message;
  std::string type = GATEWAY_ERROR_TYPE;
};
BOOST_DESCRIBE_STRUCT(ErrorDetail, (), (message, type))

struct ErrorReply {
  ErrorDetail error;
};
BOOST_DESCRIBE_STRUCT(ErrorReply, (), (error))

}  // namespace

std::string backend_label(const Backend& backend) {
  return std::visit(overloaded{
                        [](const BackendLocal& b) { return fmt::format("{} on this machine (:{})", b.label, b.port); },
                        [](const BackendRemote& b) { return fmt::format("{} on {}", b.service, b.machine_slug); },
                    },
                    backend);
}

std::string backend_header_value(std::string_view label) {
  // Bytes from 128 up pass, unlike in header_text_ok, so a label in UTF-8 is kept. The unsigned
  // cast matters for them: as negative chars they would fail the test against 32.
  bool ok = std::all_of(label.begin(), label.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b != 127);
  });
  return ok ? std::string(label) : std::string("?");
}

bool host_allowed(std::optional<std::string_view> host) {
  std::string_view value = host && header_text_ok(*host) ? *host : std::string_view{};
  return local_host_name(host_name_of(value));
}

bool origin_allowed(std::optional<std::string_view> origin) {
  if (!origin) return true;
  if (!header_text_ok(*origin)) return false;
  std::string lower = to_lowercase(*origin);
  std::string_view rest = lower;
  if (rest.rfind("http://", 0) == 0) {
    rest.remove_prefix(7);
  } else if (rest.rfind("https://", 0) == 0) {
    rest.remove_prefix(8);
  } else {
    return false;  // "null", file pages, extensions and anything unparsable
  }
  if (rest.empty() || rest.find_first_of("/?#@") != std::string_view::npos) return false;
  std::string name = host_name_of(rest);
  return !name.empty() && local_host_name(name);
}

std::string gateway_error_body(std::string_view message) {
  return json::to_json_compact(ErrorReply{ErrorDetail{std::string(message)}});
}

std::vector<std::string> listing_model_ids(const json::Value& listing) {
  std::vector<std::string> ids;
  const json::Value* data = listing.find("data");
  if (!data || !data->is_array()) return ids;
  for (const json::Value& element : *data->as_array()) {
    const json::Value* id = element.find("id");
    if (id && id->is_string()) ids.push_back(*id->as_string());
  }
  return ids;
}

std::optional<std::string> requested_model(const json::Value& body) {
  const json::Value* model = body.find("model");
  if (!model || !model->is_string()) return std::nullopt;
  return *model->as_string();
}

// Separate passes let an alias late in the list beat a plain id early in it, and a local backend
// beat an earlier remote one. The pointer refers into `routes` and is valid only while that vector
// lives unchanged.
const ModelRoute* choose_route(const std::vector<ModelRoute>& routes, std::string_view model) {
  for (const auto& r : routes) {
    if (r.alias == model) return &r;
  }
  for (const auto& r : routes) {
    if (r.id == model && std::holds_alternative<BackendLocal>(r.backend)) return &r;
  }
  for (const auto& r : routes) {
    if (r.id == model) return &r;
  }
  return nullptr;
}

// proxy_model_request calls this only for a request by alias: "studio/llama3" goes out as
// "llama3". The body is taken by value because it is changed and reordered in place.
std::string rewrite_model(json::Value body, std::string_view id) {
  body["model"] = json::Value(id);
  sort_members(body);
  std::string text;
  text.reserve(128);
  text += json::to_json_compact(body);
  return text;
}

std::string gateway_model_list(const std::vector<ModelRoute>& routes) {
  std::map<std::string, std::string> owners;
  for (const auto& r : routes) {
    // The first route of an id sets its owner, whereas an alias overwrites, so it wins over an
    // equal plain id in either order. llama3 on studio and then on desk gives desk/llama3, llama3
    // (owned by studio) and studio/llama3.
    owners.try_emplace(r.id, r.machine);
    owners.insert_or_assign(r.alias, r.machine);
  }
  ModelList list;
  list.data.reserve(owners.size());
  for (auto& [id, owner] : owners) list.data.push_back(ListedModel{id, "model", owner});
  return json::to_json_compact(list);
}

// ---- route cache ----

struct RouteCache::Impl {
  explicit Impl(Clock c) : now(std::move(c)) {
    if (!now) now = [] { return std::chrono::steady_clock::now(); };
  }
  // The cached list while it is fresh (call with cached_mutex held).
  std::optional<std::vector<ModelRoute>> fresh() const {
    // A list aged exactly ROUTE_CACHE_TTL is already stale. The routes are returned as a copy, so
    // callers can use them after the mutex is released.
    if (cached && now() - cached->first < ROUTE_CACHE_TTL) return cached->second;
    return std::nullopt;
  }

  Clock now;
  AsyncMutex rebuild;  // held across a whole rebuild
  // Written under `rebuild`; read and written under this one.
  mutable std::mutex cached_mutex;
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::vector<ModelRoute>>> cached;
};

RouteCache::RouteCache(Clock now) : impl_(std::make_unique<Impl>(std::move(now))) {}
RouteCache::~RouteCache() = default;

boost::asio::awaitable<std::vector<ModelRoute>> RouteCache::get(
    const std::function<boost::asio::awaitable<std::vector<ModelRoute>>()>& build) {
  {
    // Fresh: no need to queue behind a rebuild.
    std::lock_guard guard(impl_->cached_mutex);
    if (auto routes = impl_->fresh()) co_return std::move(*routes);
  }
  // cached_mutex is released before this suspension, since a coroutine may resume on another
  // thread and a std::mutex must be unlocked by the thread that locked it. `held` lasts until the
  // return, so callers queued here find the new list in the second check.
  auto held = co_await impl_->rebuild.lock();
  {
    // A rebuild that this caller waited for may have just finished.
    std::lock_guard guard(impl_->cached_mutex);
    if (auto routes = impl_->fresh()) co_return std::move(*routes);
  }
  std::vector<ModelRoute> routes = co_await build();
  std::lock_guard guard(impl_->cached_mutex);
  // The age counts from the end of the build, however long that took. A build that throws never
  // gets here, so the next caller builds again.
  impl_->cached.emplace(impl_->now(), routes);
  co_return routes;
}

// ---- route list ----

namespace {

using Listing = std::pair<std::optional<std::vector<std::string>>, std::optional<Error>>;

// Lists every backend at once and waits for all of them.
// (Coroutines here take their arguments by reference: g++ 12 destroys
// by-value arguments of a coroutine called inside a co_await twice.)
boost::asio::awaitable<std::vector<Listing>> list_all(const std::shared_ptr<BackendConnector>& connector,
                                                      const std::vector<Backend>& backends) {
  auto ex = co_await asio::this_coro::executor;
  // One slot for each backend, sized up front: a task writes only its own index, so the concurrent
  // tasks need no lock, and the slots are read after the join.
  auto results = std::make_shared<std::vector<Listing>>(backends.size());
  if (backends.empty()) co_return *results;
  TaskScope listings(ex);
  for (std::size_t i = 0; i < backends.size(); ++i) {
    auto task = [connector, backend = backends[i], results, i]() -> boost::asio::awaitable<void> {
      try {
        (*results)[i].first = co_await list_backend_models(*connector, backend);
      } catch (const std::exception&) {
        (*results)[i].second = current_error();
      }
    };
    listings.spawn(std::move(task));  // on a strand of its own
  }
  co_await listings.join();
  co_return *results;
}

boost::asio::awaitable<std::vector<ModelRoute>> build_routes(const std::shared_ptr<BackendConnector>& connector) {
  std::string local = connector->local_slug();
  std::vector<Backend> backends = co_await connector->list_backends();
  std::vector<Listing> listings = co_await list_all(connector, backends);
  std::vector<ModelRoute> routes;
  for (std::size_t i = 0; i < backends.size(); ++i) {
    if (listings[i].second) {
      // The shortened list is cached like any other, so this backend's models stay unknown until
      // the next rebuild, even if it recovers sooner.
      log_debug(LOG_TARGET, "listing models on {}: {}", backend_label(backends[i]), listings[i].second->text());
      continue;
    }
    // Both lambdas spell out the return type because std::visit needs a common one, and a
    // reference saves a copy; `local` and `backends` outlive it.
    const std::string& slug =
        std::visit(overloaded{[&](const BackendLocal&) -> const std::string& { return local; },
                              [](const BackendRemote& b) -> const std::string& { return b.machine_slug; }},
                   backends[i]);
    for (const auto& id : *listings[i].first) {
      routes.push_back(ModelRoute{id, fmt::format("{}/{}", slug, id), slug, backends[i]});
    }
  }
  co_return routes;
}

}  // namespace

boost::asio::awaitable<std::vector<ModelRoute>> gather_model_routes(ModelGatewayState& state) {
  auto connector = state.connector;
  // RouteCache::get takes `build` by reference and build_routes refers to the connector captured
  // in it, so `build` must stay in this frame until the await ends.
  std::function<boost::asio::awaitable<std::vector<ModelRoute>>()> build = [connector] {
    return build_routes(connector);
  };
  co_return co_await state.cache.get(build);
}

}  // namespace tervik::models
