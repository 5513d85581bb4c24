// The control client's parts that need no HTTP library: creation, the URL and
// the failure texts of replies.
#include "core/control/client.hpp"

#include <cctype>

#include "core/util/runtime.hpp"

namespace tervik::control {

std::string ControlClient::control_url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", info_.port, path);
}

asio::awaitable<Reply> ControlClient::get(std::string path) const {
  co_return co_await send("GET", std::move(path), std::nullopt);
}

asio::awaitable<Reply> ControlClient::post(std::string path, std::string json_body) const {
  co_return co_await send("POST", std::move(path), std::move(json_body));
}

asio::awaitable<Reply> ControlClient::patch(std::string path, std::string json_body) const {
  co_return co_await send("PATCH", std::move(path), std::move(json_body));
}

asio::awaitable<Reply> ControlClient::del(std::string path) const {
  co_return co_await send("DELETE", std::move(path), std::nullopt);
}

asio::awaitable<std::unique_ptr<WebSocket>> ControlClient::websocket(std::string path) const {
  co_return co_await connect_websocket(info_.port, std::move(path), info_.token);
}

asio::awaitable<ControlClient> control_client_new(std::optional<ControlInfo> info) {
  if (!info) throw Error("the Tervik daemon is not running");
  ControlClient client(std::move(*info));
  try {
    // The JSON layer will decode the probe's body as a generic value; until
    // then any 2xx reply counts.
    co_await client.get("/v1/status");
  } catch (...) {
    throw current_error().context("the Tervik daemon is not responding");
  }
  co_return client;
}

asio::awaitable<ControlClient> control_client_new(const std::filesystem::path& data_dir, ControlInfoReader read) {
  auto info = co_await run_blocking([&] { return read(data_dir); });
  co_return co_await control_client_new(std::move(info));
}

std::string reply_failure_text(std::string_view body) {
  if (auto error = parse_error_body(body)) return *error;
  return utf8_lossy(body);
}

std::string utf8_lossy(std::string_view s) {
  // Each maximal invalid subpart becomes one U+FFFD.
  std::string out;
  out.reserve(s.size());
  const std::string_view replacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += replacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      unsigned char min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
      if (j >= s.size() || byte(j) < min || byte(j) > max) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.substr(i, need + 1));
    } else {
      out += replacement;
    }
    i = j;
  }
  return out;
}

// ---- Minimal error-body reader (NOTE: replace with the JSON layer's) ----

namespace {

constexpr int MAX_DEPTH = 128;

struct Scanner {
  std::string_view s;
  std::size_t i = 0;

  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  bool eat(char c) {
    ws();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    ws();
    return i < s.size() && s[i] == c;
  }

  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::optional<std::uint32_t> hex4() {
    if (i + 4 > s.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }

  std::optional<std::string> string() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (true) {
      if (i >= s.size()) return std::nullopt;
      auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        break;
      }
      if (c < 0x20) return std::nullopt;
      if (c != '\\') {
        out += static_cast<char>(c);
        ++i;
        continue;
      }
      ++i;
      if (i >= s.size()) return std::nullopt;
      char e = s[i++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::nullopt;
          if (*cp >= 0xDC00 && *cp <= 0xDFFF) return std::nullopt;
          if (*cp >= 0xD800 && *cp <= 0xDBFF) {
            if (i + 2 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
            i += 2;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          put_utf8(out, *cp);
          break;
        }
        default: return std::nullopt;
      }
    }
    if (utf8_lossy(out) != out) return std::nullopt;  // strings must be UTF-8
    return out;
  }

  bool number() {
    ws();
    std::size_t start = i;
    if (i < s.size() && s[i] == '-') ++i;
    if (i >= s.size()) return false;
    if (s[i] == '0') {
      ++i;
    } else if (s[i] >= '1' && s[i] <= '9') {
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    } else {
      return false;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      std::size_t d = i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      if (i == d) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      std::size_t d = i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      if (i == d) return false;
    }
    return i > start;
  }

  bool literal(std::string_view word) {
    ws();
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  }

  bool skip_value(int depth) {
    if (depth > MAX_DEPTH) return false;
    ws();
    if (i >= s.size()) return false;
    char c = s[i];
    if (c == '"') return string().has_value();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    if (c == '[') {
      ++i;
      if (eat(']')) return true;
      do {
        if (!skip_value(depth + 1)) return false;
      } while (eat(','));
      return eat(']');
    }
    if (c == '{') {
      ++i;
      if (eat('}')) return true;
      do {
        if (!string() || !eat(':') || !skip_value(depth + 1)) return false;
      } while (eat(','));
      return eat('}');
    }
    return number();
  }
};

}  // namespace

std::optional<std::string> parse_error_body(std::string_view body) {
  Scanner sc{body};
  std::optional<std::string> error;
  if (sc.eat('{')) {
    if (!sc.eat('}')) {
      do {
        auto key = sc.string();
        if (!key || !sc.eat(':')) return std::nullopt;
        if (*key == "error") {
          if (error) return std::nullopt;  // each key at most once
          error = sc.string();
          if (!error) return std::nullopt;
        } else if (!sc.skip_value(1)) {
          return std::nullopt;
        }
      } while (sc.eat(','));
      if (!sc.eat('}')) return std::nullopt;
    }
  } else if (sc.eat('[')) {
    // The positional form: exactly the one field.
    error = sc.string();
    if (!error || !sc.eat(']')) return std::nullopt;
  } else {
    return std::nullopt;
  }
  sc.ws();
  if (sc.i != body.size()) return std::nullopt;
  return error;
}

}  // namespace tervik::control
