#include "core/util/json.hpp"
#include "core/util/json_error.hpp"
#include "core/util/error_kind.hpp"
#include "core/util/text.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace tervik::json {

namespace {

std::string position_text(const std::string& message, std::size_t line, std::size_t column) {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// Bytes a string scan must stop at: the quote, the backslash, control bytes
// and the lead bytes of multi-byte characters (checked for valid UTF-8).
struct StopTable {
  bool stop[256];
  constexpr StopTable(bool high) : stop() {
    for (int c = 0; c < 256; ++c) stop[c] = c < 0x20 || c == '"' || c == '\\' || (high && c >= 0x80);
  }
};
constexpr StopTable READ_STOP(true);
constexpr StopTable WRITE_STOP(false);

const char HEX[] = "0123456789abcdef";

// Word-at-a-time scanning: whether any of the 8 bytes of `w` is a quote, a
// backslash or a control byte (and, for `high`, a byte >= 0x80).
constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

inline bool has_zero_byte(std::uint64_t w) { return ((w - ONES) & ~w & HIGHS) != 0; }

inline bool word_needs_stop(std::uint64_t w, bool high) {
  if (high && (w & HIGHS) != 0) return true;
  // Bytes below 0x20: (b - 0x20) borrows into the high bit for b < 0x20 (b < 0x80).
  std::uint64_t low = (w - ONES * 0x20) & ~w & HIGHS;
  return low != 0 || has_zero_byte(w ^ (ONES * '"')) || has_zero_byte(w ^ (ONES * '\\'));
}

inline std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The first position at or after `p` whose byte stops a scan.
inline const char* scan(const char* p, const char* end, const StopTable& table, bool high) {
  while (end - p >= 8 && !word_needs_stop(load_word(p), high)) p += 8;
  while (p < end && !table.stop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Length of the valid UTF-8 sequence at `p` (lead byte >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* p, std::size_t avail) {
  unsigned char c = p[0];
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace

JsonError::JsonError(std::string message, std::size_t line, std::size_t column, std::string path)
    : JsonError(std::make_shared<const Position>(Position{std::move(message), line, column, std::move(path)})) {}

JsonError::JsonError(std::shared_ptr<const Position> position)
    : Error(ErrorKind::json, &raise_as, position_text(position->reason, position->line, position->column), position) {}

// ---------------------------------------------------------------------------
// Writing

// Writes `v` quoted and escaped at `p`, which has room for 6 * size + 2
// bytes; returns the end.
static char* escape_into(char* p, std::string_view v) {
  *p++ = '"';
  const char* s = v.data();
  const char* end = s + v.size();
  while (s < end) {
    const char* run = s;
    s = scan(s, end, WRITE_STOP, false);
    std::memcpy(p, run, static_cast<std::size_t>(s - run));
    p += s - run;
    if (s == end) break;
    unsigned char c = static_cast<unsigned char>(*s++);
    *p++ = '\\';
    switch (c) {
      case '"':
        *p++ = '"';
        break;
      case '\\':
        *p++ = '\\';
        break;
      case 0x08:
        *p++ = 'b';
        break;
      case 0x09:
        *p++ = 't';
        break;
      case 0x0A:
        *p++ = 'n';
        break;
      case 0x0C:
        *p++ = 'f';
        break;
      case 0x0D:
        *p++ = 'r';
        break;
      default:
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = HEX[c >> 4];
        *p++ = HEX[c & 0xF];
    }
  }
  *p++ = '"';
  return p;
}

constexpr std::size_t ESCAPE_FACTOR = 6;  // bytes written per input byte at most (\u00XX)

void append_escaped(std::string& out, std::string_view v) {
  std::size_t old = out.size();
  out.resize(old + ESCAPE_FACTOR * v.size() + 2);
  char* end = escape_into(out.data() + old, v);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

void append_f64(std::string& out, double v) {
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  int n = static_cast<int>(digits.size());
  int k = exp10 - (n - 1);  // value = digits * 10^k
  int kk = n + k;           // position of the decimal point
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

void append_debug_string(std::string& out, std::string_view v) {
  out += '"';
  for (char ch : v) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

namespace detail {

void append_u128(std::string& out, u128 v) {
  if (v <= UINT64_MAX) {
    char small[24];
    auto res = std::to_chars(small, small + sizeof small, static_cast<std::uint64_t>(v));
    out.append(small, res.ptr);
    return;
  }
  char buf[40];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  out.append(p, buf + sizeof buf);
}

std::string snake_case(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

std::string invalid_length(std::size_t given, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", given, expected);
}

std::string elements_text(std::string_view prefix, std::size_t n) {
  return fmt::format("{} with {} element{}", prefix, n, n == 1 ? "" : "s");
}

std::string in_sequence_text(std::size_t n) { return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s"); }

std::string unknown_variant(std::string_view name, const std::vector<std::string>& variants) {
  std::string out = fmt::format("unknown variant `{}`, ", name);
  switch (variants.size()) {
    case 0:
      out += "there are no variants";
      break;
    case 1:
      out += fmt::format("expected `{}`", variants[0]);
      break;
    case 2:
      out += fmt::format("expected `{}` or `{}`", variants[0], variants[1]);
      break;
    default:
      out += "expected one of ";
      for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", variants[i]);
      }
  }
  return out;
}

std::string quoted_field(std::string_view what, std::string_view key) { return fmt::format("{} `{}`", what, key); }

}  // namespace detail

Writer::Writer(bool indented) : indented_(indented) { buf_.resize(WRITER_INITIAL_CAPACITY); }

void Writer::grow(std::size_t n) { buf_.resize(std::max(buf_.size() * 2, len_ + n)); }

void Writer::newline_indent() {
  std::size_t n = 2 * empty_.size();
  char* p = room(n + 1);
  *p = '\n';
  std::memset(p + 1, ' ', n);
  len_ += n + 1;
}

void Writer::separator() {
  if (empty_.empty()) return;
  if (!empty_.back()) put(',');
  empty_.back() = false;
  if (indented_) newline_indent();
}

void Writer::begin_object() {
  put('{');
  empty_.push_back(true);
}

void Writer::key(std::string_view name) {
  separator();
  string_value(name);
  if (indented_)
    put(": ");
  else
    put(':');
}

void Writer::end_object() {
  bool was_empty = empty_.back();
  empty_.pop_back();
  if (indented_ && !was_empty) newline_indent();
  put('}');
}

void Writer::begin_array() {
  put('[');
  empty_.push_back(true);
}

void Writer::element() { separator(); }

void Writer::end_array() {
  bool was_empty = empty_.back();
  empty_.pop_back();
  if (indented_ && !was_empty) newline_indent();
  put(']');
}

void Writer::null_value() { put("null"); }

void Writer::bool_value(bool v) { put(v ? "true" : "false"); }

void Writer::u64_value(std::uint64_t v) {
  char* p = room(20);
  len_ = static_cast<std::size_t>(std::to_chars(p, p + 20, v).ptr - buf_.data());
}

void Writer::i64_value(std::int64_t v) {
  char* p = room(20);
  len_ = static_cast<std::size_t>(std::to_chars(p, p + 20, v).ptr - buf_.data());
}

void Writer::u128_value(u128 v) {
  if (v <= UINT64_MAX) {
    u64_value(static_cast<std::uint64_t>(v));
    return;
  }
  std::string digits;
  detail::append_u128(digits, v);
  put(digits);
}

void Writer::f64_value(double v) {
  if (!std::isfinite(v)) {
    put("null");
    return;
  }
  std::string text;
  append_f64(text, v);
  put(text);
}

void Writer::string_value(std::string_view v) {
  char* p = room(ESCAPE_FACTOR * v.size() + 2);
  len_ = static_cast<std::size_t>(escape_into(p, v) - buf_.data());
}

// ---------------------------------------------------------------------------
// Reading

Reader::Reader(std::string_view input)
    : input_(input), pos_(0), end_(input.size()), held_at_(NOT_HELD), remaining_depth_(RECURSION_LIMIT) {}

Reader::Reader(std::string_view input, std::size_t begin, std::size_t end, std::size_t held_at, std::size_t depth)
    : input_(input), pos_(begin), end_(end), held_at_(held_at), remaining_depth_(depth) {}

Reader Reader::held(Span span) const {
  Reader r(input_, span.begin, span.end, is_held() ? held_at_ : pos_, remaining_depth_);
  r.path_ = path_;
  return r;
}

Reader Reader::held_here() const {
  Reader r(input_, pos_, pos_, is_held() ? held_at_ : pos_, remaining_depth_);
  r.path_ = path_;
  return r;
}

std::string Reader::path_text(const PathSegment* path) {
  if (!path) return std::string(JsonError::ROOT_PATH);
  std::vector<const PathSegment*> steps;
  for (const PathSegment* s = path; s; s = s->parent) steps.push_back(s);
  std::string out;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (it != steps.rbegin()) out += '.';
    if ((*it)->index == PathSegment::KEY)
      out += (*it)->key;
    else
      out += std::to_string((*it)->index);
  }
  return out;
}

void Reader::fail_at(std::size_t offset, std::string message) const {
  if (is_held()) offset = held_at_;
  offset = std::min(offset, input_.size());
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (input_[i] == '\n') {
      ++line;
      start_of_line = i + 1;
    }
  }
  throw JsonError(std::move(message), line, offset - start_of_line, path_text(path_));
}

void Reader::fail(std::string message) const { fail_at(pos_, std::move(message)); }

void Reader::fail_peek(std::string message) const { fail_at(std::min(pos_ + 1, end_), std::move(message)); }

void Reader::fail_invalid_value(std::string_view found, std::string_view expected) const {
  fail(fmt::format("invalid value: {}, expected {}", found, expected));
}

std::string Reader::describe(const Number& n) {
  switch (n.kind) {
    case Number::UNSIGNED:
      return fmt::format("integer `{}`", n.u);
    case Number::SIGNED:
      return fmt::format("integer `{}`", n.i);
    case Number::FLOAT:
      break;
  }
  std::string out = "floating point `";
  append_f64(out, n.f);
  out += '`';
  return out;
}

void Reader::fail_invalid_type(std::string_view expected) {
  int c = peek();
  std::string found;
  switch (c) {
    case -1:
      fail_peek("EOF while parsing a value");
    case 'n':
      ++pos_;
      parse_ident("ull");
      found = "null";
      break;
    case 't':
      ++pos_;
      parse_ident("rue");
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      parse_ident("alse");
      found = "boolean `false`";
      break;
    case '"': {
      std::string_view s = parse_string(scratch_);
      found = "string ";
      append_debug_string(found, s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || is_digit(c)) {
        found = describe(read_number());
        break;
      }
      fail_peek("expected value");
  }
  fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

void Reader::finish() {
  if (is_held()) return;
  if (peek() != -1) fail_peek("trailing characters");
}

void Reader::enter() {
  if (--remaining_depth_ == 0) fail_peek("recursion limit exceeded");
  ++pos_;
  just_opened_ = true;
}

void Reader::begin_object() { enter(); }
void Reader::begin_array() { enter(); }

bool Reader::next_key(std::string_view& key) { return next_key_impl(key, "key must be a string"); }

bool Reader::next_key_impl(std::string_view& key, const char* not_a_key) {
  bool first = just_opened_;
  just_opened_ = false;
  int c = peek();
  if (c == '}') {
    ++pos_;
    ++remaining_depth_;
    return false;
  }
  if (!first) {
    if (c == ',') {
      ++pos_;
      c = peek();
    } else if (c == -1) {
      fail_peek("EOF while parsing an object");
    } else {
      fail_peek("expected `,` or `}`");
    }
  } else if (c == -1) {
    fail_peek("EOF while parsing an object");
  }
  if (c == '"') {
    key = parse_string(key_scratch_);
    return true;
  }
  if (c == '}') fail_peek("trailing comma");
  if (c == -1) fail_peek("EOF while parsing a value");
  fail_peek(not_a_key);
}

void Reader::colon() {
  int c = peek();
  if (c == ':') {
    ++pos_;
    return;
  }
  if (c == -1) fail_peek("EOF while parsing an object");
  fail_peek("expected `:`");
}

bool Reader::next_element() {
  bool first = just_opened_;
  just_opened_ = false;
  int c = peek();
  if (c == ']') {
    ++pos_;
    ++remaining_depth_;
    return false;
  }
  if (!first) {
    if (c == ',') {
      ++pos_;
      c = peek();
      if (c == ']') fail_peek("trailing comma");
      if (c == -1) fail_peek("EOF while parsing a value");
      return true;
    }
    if (c == -1) fail_peek("EOF while parsing a list");
    fail_peek("expected `,` or `]`");
  }
  if (c == -1) fail_peek("EOF while parsing a list");
  return true;
}

void Reader::end_array(std::size_t expected_count) {
  if (is_held()) {
    just_opened_ = expected_count == 0;
    std::size_t total = expected_count;
    while (next_element()) {
      skip_value();
      ++total;
    }
    if (total > expected_count) fail(detail::invalid_length(total, detail::in_sequence_text(expected_count)));
    return;
  }
  just_opened_ = false;
  int c = peek();
  if (c == ']') {
    ++pos_;
    ++remaining_depth_;
    return;
  }
  if (c == ',') {
    ++pos_;
    if (peek() == ']') fail_peek("trailing comma");
    fail_peek("trailing characters");
  }
  if (c == -1) fail_peek("EOF while parsing a list");
  fail_peek("trailing characters");
}

void Reader::parse_ident(const char* rest) {
  for (; *rest; ++rest) {
    if (pos_ >= end_) fail("EOF while parsing a value");
    if (input_[pos_++] != *rest) fail("expected ident");
  }
}

bool Reader::read_null() {
  if (peek() != 'n') return false;
  ++pos_;
  parse_ident("ull");
  return true;
}

bool Reader::read_bool() {
  int c = peek();
  if (c == 't') {
    ++pos_;
    parse_ident("rue");
    return true;
  }
  if (c == 'f') {
    ++pos_;
    parse_ident("alse");
    return false;
  }
  fail_invalid_type("a boolean");
}

std::string_view Reader::read_string(std::string_view expected) {
  if (peek() != '"') fail_invalid_type(expected);
  return parse_string(scratch_);
}

std::uint16_t Reader::parse_hex4() {
  if (end_ - pos_ < 4) {
    pos_ = end_;
    fail("EOF while parsing a string");
  }
  std::uint16_t n = 0;
  for (int i = 0; i < 4; ++i) {
    char c = input_[pos_++];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      fail("invalid escape");
    n = static_cast<std::uint16_t>(n * 16 + d);
  }
  return n;
}

void Reader::parse_escape(std::string& out) {
  if (pos_ >= end_) fail("EOF while parsing a string");
  char c = input_[pos_++];
  switch (c) {
    case '"':
      out += '"';
      return;
    case '\\':
      out += '\\';
      return;
    case '/':
      out += '/';
      return;
    case 'b':
      out += '\b';
      return;
    case 'f':
      out += '\f';
      return;
    case 'n':
      out += '\n';
      return;
    case 'r':
      out += '\r';
      return;
    case 't':
      out += '\t';
      return;
    case 'u':
      break;
    default:
      fail("invalid escape");
  }
  std::uint32_t n = parse_hex4();
  if (n >= 0xDC00 && n <= 0xDFFF) fail("lone leading surrogate in hex escape");
  if (n >= 0xD800 && n <= 0xDBFF) {
    for (char want : {'\\', 'u'}) {
      if (pos_ >= end_) fail("EOF while parsing a string");
      if (input_[pos_] != want) {
        ++pos_;
        fail("unexpected end of hex escape");
      }
      ++pos_;
    }
    std::uint32_t n2 = parse_hex4();
    if (n2 < 0xDC00 || n2 > 0xDFFF) fail("lone leading surrogate in hex escape");
    n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  }
  append_utf8(out, n);
}

std::string_view Reader::parse_string(std::string& scratch) {
  ++pos_;  // the opening quote
  std::size_t start = pos_;
  bool copied = false;
  const unsigned char* data = reinterpret_cast<const unsigned char*>(input_.data());
  while (true) {
    pos_ = static_cast<std::size_t>(scan(input_.data() + pos_, input_.data() + end_, READ_STOP, true) - input_.data());
    if (pos_ >= end_) fail("EOF while parsing a string");
    unsigned char c = data[pos_];
    if (c == '"') {
      std::string_view run = input_.substr(start, pos_ - start);
      ++pos_;
      if (!copied) return run;
      scratch.append(run);
      return scratch;
    }
    if (c == '\\') {
      if (!copied) {
        scratch.clear();
        copied = true;
      }
      scratch.append(input_.substr(start, pos_ - start));
      ++pos_;
      parse_escape(scratch);
      start = pos_;
      continue;
    }
    if (c < 0x20) {
      ++pos_;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    std::size_t n = utf8_sequence(data + pos_, end_ - pos_);
    if (n == 0) {
      ++pos_;
      fail("invalid unicode code point");
    }
    pos_ += n;
  }
}

Number Reader::read_number() {
  int c = peek();
  std::size_t start = pos_;
  if (c == '-') {
    ++pos_;
    return parse_number_after_sign(true, start);
  }
  if (is_digit(c)) return parse_number_after_sign(false, start);
  if (c == -1) fail_peek("EOF while parsing a value");
  fail_invalid_type("a number");
}

Number Reader::parse_number_after_sign(bool negative, std::size_t start) {
  if (pos_ >= end_) fail("EOF while parsing a value");
  char c = input_[pos_++];
  std::uint64_t mant = 0;
  if (c == '0') {
    if (pos_ < end_ && is_digit(input_[pos_])) fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    mant = static_cast<std::uint64_t>(c - '0');
    while (pos_ < end_ && is_digit(input_[pos_])) {
      std::uint64_t d = static_cast<std::uint64_t>(input_[pos_] - '0');
      if (mant > (UINT64_MAX - d) / 10) return parse_float(start);  // beyond 64 bits
      mant = mant * 10 + d;
      ++pos_;
    }
  } else {
    fail("invalid number");
  }
  if (pos_ < end_ && (input_[pos_] == '.' || input_[pos_] == 'e' || input_[pos_] == 'E')) {
    return parse_float(start);
  }
  Number n;
  if (!negative) {
    n.kind = Number::UNSIGNED;
    n.u = mant;
  } else if (mant == 0) {
    n.kind = Number::UNSIGNED;  // -0 is the integer 0
  } else if (mant <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
    n.kind = Number::SIGNED;
    n.i = static_cast<std::int64_t>(0 - mant);
  } else {
    n.kind = Number::FLOAT;
    n.f = -static_cast<double>(mant);
  }
  return n;
}

// Continues a number from wherever its integer part stands: more digits, a
// fraction, an exponent; then converts the whole text.
Number Reader::parse_float(std::size_t start) {
  while (pos_ < end_ && is_digit(input_[pos_])) ++pos_;
  if (pos_ < end_ && input_[pos_] == '.') {
    ++pos_;
    std::size_t digits = pos_;
    while (pos_ < end_ && is_digit(input_[pos_])) ++pos_;
    if (pos_ == digits) {
      if (pos_ >= end_) fail_peek("EOF while parsing a value");
      fail_peek("invalid number");
    }
  }
  if (pos_ < end_ && (input_[pos_] == 'e' || input_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < end_ && (input_[pos_] == '+' || input_[pos_] == '-')) ++pos_;
    if (pos_ >= end_) fail("EOF while parsing a value");
    if (!is_digit(input_[pos_])) {
      ++pos_;
      fail("invalid number");
    }
    while (pos_ < end_ && is_digit(input_[pos_])) ++pos_;
  }
  std::string_view text = input_.substr(start, pos_ - start);
  Number n;
  n.kind = Number::FLOAT;
#if defined(__cpp_lib_to_chars)
  auto res = std::from_chars(text.data(), text.data() + text.size(), n.f);
#else
  // libc++ before 17 (Apple's too) reads no floating point with from_chars;
  // strtod reads the same syntax here, where the process keeps the "C" locale.
  struct {
    std::errc ec;
  } res{};
  {
    std::string copy(text);
    errno = 0;
    n.f = std::strtod(copy.c_str(), nullptr);
    if (errno == ERANGE) res.ec = std::errc::result_out_of_range;
  }
#endif
  if (res.ec == std::errc::result_out_of_range) {
    // Tell overflow (an error) from underflow (zero or a subnormal).
    std::string copy(text);
    n.f = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(n.f)) fail("number out of range");
  } else if (res.ec != std::errc() || std::isinf(n.f)) {
    fail("number out of range");
  }
  return n;
}

std::uint64_t Reader::read_unsigned(std::string_view expected, std::uint64_t max) {
  int c = peek();
  if (c != '-' && !is_digit(c)) fail_invalid_type(expected);
  Number n = read_number();
  if (n.kind == Number::UNSIGNED) {
    if (n.u <= max) return n.u;
    fail_invalid_value(describe(n), expected);
  }
  if (n.kind == Number::SIGNED) fail_invalid_value(describe(n), expected);
  fail(fmt::format("invalid type: {}, expected {}", describe(n), expected));
}

std::int64_t Reader::read_signed(std::string_view expected, std::int64_t min, std::int64_t max) {
  int c = peek();
  if (c != '-' && !is_digit(c)) fail_invalid_type(expected);
  Number n = read_number();
  if (n.kind == Number::UNSIGNED) {
    if (n.u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n.u);
    fail_invalid_value(describe(n), expected);
  }
  if (n.kind == Number::SIGNED) {
    if (n.i >= min && n.i <= max) return n.i;
    fail_invalid_value(describe(n), expected);
  }
  fail(fmt::format("invalid type: {}, expected {}", describe(n), expected));
}

u128 Reader::read_u128() {
  int c = peek();
  if (c == -1) fail_peek("EOF while parsing a value");
  if (c == '-') fail_peek("number out of range");
  if (!is_digit(c)) fail_peek("invalid number");
  char first = input_[pos_++];
  if (first == '0') {
    if (pos_ < end_ && is_digit(input_[pos_])) fail_peek("invalid number");
    return 0;
  }
  // The first 19 digits fit in 64 bits.
  std::uint64_t small = static_cast<std::uint64_t>(first - '0');
  int digits = 1;
  while (digits < 19 && pos_ < end_ && is_digit(input_[pos_])) {
    small = small * 10 + static_cast<std::uint64_t>(input_[pos_++] - '0');
    ++digits;
  }
  u128 v = small;
  bool overflow = false;
  constexpr u128 MAX = ~static_cast<u128>(0);
  while (pos_ < end_ && is_digit(input_[pos_])) {
    unsigned d = static_cast<unsigned>(input_[pos_++] - '0');
    if (v > (MAX - d) / 10)
      overflow = true;
    else
      v = v * 10 + d;
  }
  if (overflow) fail("number out of range");
  return v;
}

void Reader::skip_value() {
  int c = peek();
  switch (c) {
    case -1:
      fail_peek("EOF while parsing a value");
    case '"':
      parse_string(scratch_);
      return;
    case 'n':
      ++pos_;
      parse_ident("ull");
      return;
    case 't':
      ++pos_;
      parse_ident("rue");
      return;
    case 'f':
      ++pos_;
      parse_ident("alse");
      return;
    case '[':
      begin_array();
      while (next_element()) skip_value();
      return;
    case '{': {
      begin_object();
      std::string_view key;
      while (next_key_impl(key, "expected `\"`")) {
        colon();
        skip_value();
      }
      return;
    }
    default:
      if (c == '-' || is_digit(c)) {
        read_number();
        return;
      }
      fail_peek("expected value");
  }
}

Span Reader::skip_value_span() {
  peek();
  Span s;
  s.begin = pos_;
  skip_value();
  s.end = pos_;
  return s;
}

}  // namespace tervik::json
