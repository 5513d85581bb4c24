// The parts of the control server that need no HTTP library: the router, the
// request helpers, the token check and the error replies.
#include "core/control/server.hpp"

#include "core/util/error_kind.hpp"
#include "core/util/json.hpp"
#include "core/util/json_value.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tervik::control {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string plus_as_space(s);
  std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
  return percent_decode(plus_as_space);
}

// Decimal digits with one optional leading "+", at most 65535.
std::optional<std::uint16_t> parse_u16(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool json_content_type(std::string_view value) {
  auto semi = value.find(';');
  auto mime = trim(value.substr(0, semi));
  auto slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  auto type = mime.substr(0, slash);
  auto subtype = lower(mime.substr(slash + 1));
  if (!iequals(type, "application")) return false;
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

const std::string EMPTY;

}  // namespace

// ---- Request ----

const std::string& Request::param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? EMPTY : it->second;
}

std::uint16_t Request::port_param(std::string_view name) const {
  const auto& value = param(name);
  auto port = parse_u16(value);
  if (!port) {
    throw Rejection(400, fmt::format("Invalid URL: Cannot parse `{}` with value `{}` to a `u16`", name, value));
  }
  return *port;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::string> Request::query_value(std::string_view key) const {
  std::optional<std::string> found;
  for (const auto& [k, v] : query_pairs) {
    if (k != key) continue;
    if (found) reject_query(fmt::format("duplicate field `{}`", key));
    found = v;
  }
  return found;
}

std::optional<std::uint16_t> Request::query_u16(std::string_view key) const {
  auto value = query_value(key);
  if (!value) return std::nullopt;
  auto number = parse_u16(*value);
  if (!number) {
    reject_query(fmt::format("{}: invalid value `{}`, expected an unsigned 16-bit number", key, *value));
  }
  return number;
}

const std::string& Request::json_body() const {
  auto type = header("content-type");
  if (!type || !json_content_type(*type)) {
    throw Rejection(415, "Expected request with `Content-Type: application/json`");
  }
  return body;
}

std::optional<std::string> Request::optional_json_body() const {
  if (!header("content-type")) return std::nullopt;
  return json_body();
}

// ---- Response and refusals ----

Response Response::json(std::string body, unsigned status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::string(JSON_CONTENT_TYPE);
  return r;
}

Response Response::text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::string(TEXT_CONTENT_TYPE);
  return r;
}

Rejection::Rejection(unsigned status, std::string text)
    : Error(ErrorKind::rejection, &raise_as, std::move(text), std::make_shared<const unsigned>(status)) {}

void reject_json_syntax(std::string_view reader_message) {
  throw Rejection(400, fmt::format("Failed to parse the request body as JSON: {}", reader_message));
}

void reject_json_data(std::string_view key_path, std::string_view reader_message) {
  throw Rejection(
      422, fmt::format("Failed to deserialize the JSON body into the target type: {}: {}", key_path, reader_message));
}

void reject_query(std::string_view reason) {
  throw Rejection(400, fmt::format("Failed to deserialize query string: {}", reason));
}

std::string error_body_json(std::string_view text) { return json::to_json_compact(json::ErrorBody{std::string(text)}); }

Response error_reply(const Error& error) { return Response::json(error_body_json(error.text()), 400); }

Response no_route_reply(std::string_view method, std::string_view path) {
  return Response::json(error_body_json(fmt::format("the daemon has no route for {} {}", method, path)), 404);
}

std::optional<Response> transfer_coding_refusal(const Request& request) {
  std::string all;
  std::size_t codings = 0;
  bool only_chunked = true;
  for (const auto& [name, value] : request.headers) {
    if (name != "transfer-encoding") continue;
    if (!all.empty()) all += ", ";
    all += value;
    std::size_t start = 0;
    while (start <= value.size()) {
      auto comma = value.find(',', start);
      auto item =
          trim(std::string_view(value).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!item.empty()) {
        ++codings;
        only_chunked = only_chunked && iequals(item, "chunked");
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (all.empty() || (codings == 1 && only_chunked)) return std::nullopt;
  return Response::text(501, fmt::format("Transfer-Encoding '{}' is not supported", all));
}

std::size_t connection_limit_for(std::uint64_t descriptors) noexcept {
  std::uint64_t half = descriptors / 2;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(half, CONNECTION_LIMIT_FLOOR, CONNECTION_LIMIT));
}

// ---- Token ----

bool token_matches(std::string_view presented, std::string_view expected) noexcept {
  if (presented.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    diff |= static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(expected[i]);
  }
  // Keep the compiler from turning the loop into an early exit.
  volatile unsigned char result = diff;
  return result == 0;
}

bool request_has_token(std::optional<std::string_view> authorization, std::string_view raw_query,
                       std::string_view token) noexcept {
  bool ok = false;
  if (authorization) {
    auto v = *authorization;
    bool visible = std::all_of(v.begin(), v.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return u == '\t' || (u >= 0x20 && u <= 0x7E);
    });
    if (visible && v.size() >= 7 && v.starts_with("Bearer ")) ok = token_matches(v.substr(7), token);
  }
  if (ok) return true;
  std::size_t start = 0;
  while (start <= raw_query.size()) {
    auto amp = raw_query.find('&', start);
    auto piece = raw_query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (piece.starts_with("token=") && token_matches(piece.substr(6), token)) return true;
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return false;
}

std::string redact_token(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  auto query = target.substr(q + 1);
  std::size_t start = 0;
  bool first = true;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    auto piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!first) out += '&';
    first = false;
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && lower(form_decode(piece.substr(0, eq))) == "token") {
      out += piece.substr(0, eq + 1);
      out += "<redacted>";
    } else {
      out += piece;
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// ---- Router ----

struct Router::Node {
  struct Endpoint {
    Handler http;
    WebSocketHandler websocket;
  };
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::map<std::string, Endpoint, std::less<>> methods;
};

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segs;
  path.remove_prefix(1);  // the leading "/"
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    segs.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segs;
}

}  // namespace

namespace detail {

// Inserts a route; shared by add() and websocket().
template <typename Node, typename Endpoint>
void insert_route(Node& root, std::string_view method, std::string_view pattern, Endpoint endpoint) {
  if (!pattern.starts_with("/")) fail("route pattern '{}' does not begin with '/'", pattern);
  Node* node = &root;
  for (auto seg : split_path(pattern)) {
    if (seg.starts_with("{")) {
      if (!seg.ends_with("}") || seg.size() < 3 ||
          seg.substr(1, seg.size() - 2).find_first_of("{}/") != std::string_view::npos) {
        fail("route pattern '{}' has a malformed parameter '{}'", pattern, seg);
      }
      std::string name(seg.substr(1, seg.size() - 2));
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      } else if (node->param_name != name) {
        fail("route pattern '{}' names parameter '{}' where another route has '{}'", pattern, name, node->param_name);
      }
      node = node->param.get();
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) {
        fail("route pattern '{}' has a brace inside segment '{}'", pattern, seg);
      }
      auto it = node->literals.find(seg);
      if (it == node->literals.end()) it = node->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
      node = it->second.get();
    }
  }
  if (!node->methods.emplace(std::string(method), std::move(endpoint)).second) {
    fail("route {} {} is registered twice", method, pattern);
  }
}

}  // namespace detail

void Router::add(std::string_view method, std::string_view pattern, Handler handler) {
  if (guard_ && method != "GET" && method != "HEAD") {
    handler = [guard = guard_, inner = std::move(handler)](Request& request) -> boost::asio::awaitable<Response> {
      guard(request);
      return inner(request);
    };
  }
  detail::insert_route(*root_, method, pattern, Node::Endpoint{std::move(handler), {}});
}

void Router::guard_changes(ChangeGuard guard) { guard_ = std::move(guard); }

void Router::websocket(std::string_view pattern, WebSocketHandler handler) {
  detail::insert_route(*root_, "GET", pattern, Node::Endpoint{{}, std::move(handler)});
}

RouteMatch Router::match(std::string_view method, std::string_view path) const {
  RouteMatch result;
  if (!path.starts_with("/")) return result;
  auto segs = split_path(path);
  std::vector<std::pair<std::string_view, std::string_view>> raw_params;

  // Depth-first: at each segment the literal child first, then the parameter.
  auto search = [&](auto& self, const Node& node, std::size_t i) -> const Node* {
    if (i == segs.size()) return node.methods.empty() ? nullptr : &node;
    if (auto it = node.literals.find(segs[i]); it != node.literals.end()) {
      if (auto* found = self(self, *it->second, i + 1)) return found;
    }
    if (node.param && !segs[i].empty()) {
      raw_params.emplace_back(node.param_name, segs[i]);
      if (auto* found = self(self, *node.param, i + 1)) return found;
      raw_params.pop_back();
    }
    return nullptr;
  };
  const Node* node = search(search, *root_, 0);
  if (!node) return result;

  auto it = node->methods.find(method);
  if (it == node->methods.end() && method == "HEAD") {
    it = node->methods.find("GET");
    if (it != node->methods.end() && it->second.http) {
      result.head_as_get = true;
    } else {
      it = node->methods.end();
    }
  }
  if (it == node->methods.end()) {
    result.kind = RouteMatch::Kind::MethodNotAllowed;
    for (const auto& [m, endpoint] : node->methods) {
      if (!result.allow.empty()) result.allow += ',';
      result.allow += m;
      if (m == "GET" && endpoint.http && !node->methods.contains("HEAD")) result.allow += ",HEAD";
    }
    return result;
  }
  result.kind = RouteMatch::Kind::Found;
  if (it->second.http) {
    result.handler = &it->second.http;
  } else {
    result.websocket = &it->second.websocket;
  }
  for (auto [name, value] : raw_params) result.params.emplace(std::string(name), percent_decode(value));
  return result;
}

// ---- Query string ----

std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    auto piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(form_decode(piece), std::string());
      } else {
        pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

}  // namespace tervik::control
