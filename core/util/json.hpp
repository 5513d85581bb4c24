// JSON: the one text form of every record that crosses a process or machine
// boundary or is stored in a file.
//
// A record is a plain struct described once with Boost.Describe. From that
// description it gets its writer (compact and indented), its reader (object or
// positional array form), the texts the reader names in its errors ("struct
// Name", "struct Name with 3 elements") and its debug text. Nothing is written
// per record by hand. Writing goes into one growable buffer; reading walks the
// input bytes directly, without an intermediate tree (an internally tagged
// enum holds the raw text of its other keys until it has seen its tag).
//
// (a) A plain record. Keys are the member names, written in declaration order;
//     the array form lists the values in the same order.
//
//     struct ControlInfo { std::uint16_t port; std::string token; std::uint64_t pid; std::string version; };
//     BOOST_DESCRIBE_STRUCT(ControlInfo, (), (port, token, pid, version))
//
//     std::string text = json::to_json_compact(info);   // {"port":7770,"token":"..",...}
//     auto back = json::from_json<ControlInfo>(text);    // throws json::JsonError
//     json::debug_text(back);                            // ControlInfo { port: 7770, token: "..", ... }
//
// (b) An optional field: written as null when absent; null or a missing key
//     reads as absent.
//
//     struct Seen { std::optional<std::uint64_t> last_seen; };
//     BOOST_DESCRIBE_STRUCT(Seen, (), (last_seen))
//
// (c) Fields with a default: a missing key (or array element) takes the value
//     of the field in a default-constructed record. One line per record, in
//     the record's namespace:
//
//     struct ServiceInfo { std::string name; std::uint16_t port; std::string protocol = "tcp"; };
//     BOOST_DESCRIBE_STRUCT(ServiceInfo, (), (name, port, protocol))
//     TERVIK_JSON_DEFAULTS(ServiceInfo, protocol)
//
// (d) An internally tagged enum: a std::variant of described structs, one per
//     variant; the tag key and the variant names are declared once. Tag values
//     are the names in lower snake case ("Exited" -> "exited"). A struct with
//     no members is a variant without data. A name written with "()" is a
//     variant holding one record, whose keys follow the tag directly.
//
//     struct Running {};
//     BOOST_DESCRIBE_STRUCT(Running, (), ())
//     struct Exited { std::optional<std::int32_t> code; };
//     BOOST_DESCRIBE_STRUCT(Exited, (), (code))
//     using SessionStatus = std::variant<Running, Exited>;
//     TERVIK_JSON_ENUM(SessionStatus, state, Running, Exited)
//     // {"state":"exited","code":0}; debug text: Exited { code: Some(0) }
//
//     using Response = std::variant<ResponseOk, PeerStatus>;
//     TERVIK_JSON_ENUM(Response, kind, Ok, Status())
//     // {"kind":"status","name":..}; debug text: Status(PeerStatus { name: .. })
//
// (e) A record carrying an enum in its own object: the enum's tag and fields
//     stand among the record's keys, after its own. Such a record is read
//     from an object only.
//
//     struct PairingView { std::string id; std::string role; RequestPairingState state; };
//     BOOST_DESCRIBE_STRUCT(PairingView, (), (id, role, state))
//     TERVIK_JSON_FLATTEN(PairingView, state)
//     // {"id":"..","role":"host","state":"showing_code","code":"..","expires_at":1}
//
// (f) A key that differs from the member name (C++ keywords):
//
//     struct Check { std::string name; std::string default_; };
//     BOOST_DESCRIBE_STRUCT(Check, (), (name, default_))
//     TERVIK_JSON_RENAME(Check, default_ = "default")
//
// (g) An ordered map with text keys: a JSON object with its keys in ascending
//     byte order; a key given twice keeps the later value.
//
//     struct Manifest { std::map<std::string, FileEntry> entries; };
//     BOOST_DESCRIBE_STRUCT(Manifest, (), (entries))
//
// (h) A generic value (json_value.hpp) as a field, for payloads passed through
//     unchanged:
//
//     struct ToolCall { std::string name; json::Value arguments; };
//     BOOST_DESCRIBE_STRUCT(ToolCall, (), (name, arguments))
//
// The macros go in the namespace of the record (they declare functions found
// by argument-dependent lookup). A record's header includes
// core/util/json_record.hpp, which holds them and the field types Usize and
// u128; the units that write or read the record include this header. Field kinds: std::string, std::filesystem::path,
// bool, std::uint16_t, std::int32_t, std::uint64_t, json::Usize (a count named
// "usize" in errors), json::u128, std::optional, std::vector, std::map with text keys
// (or keys with a key form, such as MachineId), described records, enums,
// json::Value, and any type with its own `json::Codec` specialisation.
//
// A type with a hand-made JSON form plugs in by specialising `json::Codec`
// (in namespace tervik::json, in the type's own header), as machine_id.hpp,
// endpoint_addr.hpp and json_value.hpp do:
//
//     template <> struct Codec<MachineId> {
//       static void write(Writer& w, const MachineId& v) { w.string_value(v.to_hex()); }
//       static void read(Reader& r, MachineId& v) {
//         std::string_view text = r.read_string("a string");  // invalid-type error otherwise
//         ... r.fail("message") on bad text (positioned after the string)
//       }
//       static void debug(std::string& out, const MachineId& v);
//     };
//
// A map key type other than std::string specialises `json::KeyCodec` the same
// way (text() and parse()).
//
// Reader errors are `JsonError`s (a tervik::Error, in json_error.hpp, which a
// unit that catches them includes): the message (for example
// "missing field `port`") and the line and column where the reader stood,
// shown as "missing field `port` at line 1 column 12". Callers add their
// context in front: with_context("parsing " + path, [&] { return from_json<T>(text); }).
// The error also names the path of the key or element being read when it
// happened: keys and array indices joined by "." ("model_servers.0.port"),
// "." for the document itself; for a missing or duplicate field it is the
// path of the record that holds it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/describe/class.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/mp11/list.hpp>

#include "core/util/json_fwd.hpp"
#include "core/util/json_record.hpp"

namespace tervik::json {

// Nesting budget of the reader: each "[" or "{" uses one level, and the one
// that would use the last level fails, so 127 levels are accepted.
constexpr std::size_t RECURSION_LIMIT = 128;  // levels

// Room the writer's buffer starts with.
constexpr std::size_t WRITER_INITIAL_CAPACITY = 128;  // bytes

// ---------------------------------------------------------------------------
// Writer: appends JSON tokens to one buffer, compact or indented (two spaces
// per level). Members and elements are introduced with key() / element(),
// which write the separator and indentation; then one value call follows.

class Writer {
 public:
  explicit Writer(bool indented = false);

  void begin_object();
  // Separator, indentation and the quoted key with its colon.
  void key(std::string_view name);
  void end_object();

  void begin_array();
  // Separator and indentation before an array element.
  void element();
  void end_array();

  void null_value();
  void bool_value(bool v);
  void u64_value(std::uint64_t v);
  void i64_value(std::int64_t v);
  void u128_value(u128 v);
  // The shortest text that reads back to the same number; null when not finite.
  void f64_value(double v);
  // A quoted, escaped string.
  void string_value(std::string_view v);

  bool indented() const noexcept { return indented_; }
  // What has been written so far.
  std::string_view text() const noexcept { return std::string_view(buf_.data(), len_); }
  std::string take() {
    buf_.resize(len_);
    len_ = 0;
    return std::move(buf_);
  }

 private:
  // Room for `n` more bytes at the end of what was written.
  char* room(std::size_t n) {
    if (buf_.size() - len_ < n) grow(n);
    return buf_.data() + len_;
  }
  void grow(std::size_t n);
  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    len_ += s.size();
  }
  void separator();
  void newline_indent();

  // The buffer is kept at its full size; len_ bytes of it are written.
  std::string buf_;
  std::size_t len_ = 0;
  bool indented_;
  std::vector<char> empty_;  // per open container: nothing written into it yet
};

// Appends `v` as a quoted JSON string with the escapes of both written forms.
void append_escaped(std::string& out, std::string_view v);

// Appends the shortest decimal text of a finite double ("1.5", "1e20", "1.0").
void append_f64(std::string& out, double v);

// Appends the debug text of a string: quoted, with backslash escapes.
void append_debug_string(std::string& out, std::string_view v);

// ---------------------------------------------------------------------------
// Reader: a pull parser over the input bytes. Record readers call it; a
// hand-made codec uses the same calls.

// A number as the reader found it.
struct Number {
  enum Kind { UNSIGNED, SIGNED, FLOAT } kind = UNSIGNED;
  std::uint64_t u = 0;
  std::int64_t i = 0;  // negative values only
  double f = 0;
};

// The byte range of one well-formed JSON value in the input.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// A key held with the raw text of its value, until the enum that owns the
// object has found its tag.
struct HeldEntry {
  std::string key;
  Span value;
};
using HeldMap = std::vector<HeldEntry>;

// One step of the path the reader is in: an object key or an array index.
// Steps live on the call stack of the codecs (see PathScope) and point to the
// step outside them.
struct PathSegment {
  static constexpr std::size_t KEY = static_cast<std::size_t>(-1);
  const PathSegment* parent = nullptr;
  std::string_view key;     // when index == KEY
  std::size_t index = KEY;  // an array index
};

class Reader {
 public:
  explicit Reader(std::string_view input);

  // A reader over one held value. Its errors carry the position of `context`
  // (the place after the object or array that held the value), and a tag
  // read through it may also be a variant's position.
  Reader held(Span span) const;
  // A reader for errors about held values, standing where this one stands.
  Reader held_here() const;
  bool is_held() const noexcept { return held_at_ != NOT_HELD; }

  // Skips whitespace; the next byte, or -1 at the end of the input.
  int peek() {
    while (pos_ < end_) {
      unsigned char c = static_cast<unsigned char>(input_[pos_]);
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++pos_;
        continue;
      }
      return c;
    }
    return -1;
  }
  // Only whitespace may follow ("trailing characters").
  void finish();

  // Scalars. Each fails with the invalid-type message naming `expected`
  // when the next value is of another kind.
  std::string_view read_string(std::string_view expected);  // valid until the next read
  bool read_bool();
  std::uint64_t read_unsigned(std::string_view expected, std::uint64_t max);
  std::int64_t read_signed(std::string_view expected, std::int64_t min, std::int64_t max);
  u128 read_u128();
  // Consumes `null` and returns true when the next value is null.
  bool read_null();
  // Any number (the next byte is '-' or a digit).
  Number read_number();

  // Objects: after begin_object() (next byte '{'), next_key() gives each key
  // and colon() must follow before the value; next_key() returns false once
  // the closing brace is consumed.
  void begin_object();
  bool next_key(std::string_view& key);
  void colon();
  // Arrays: after begin_array() (next byte '['), next_element() returns true
  // before each element and false once the closing bracket is consumed.
  void begin_array();
  bool next_element();
  // After the last expected element: the closing bracket, else "trailing
  // characters" ("trailing comma" for a comma before it). Held: counts the
  // extra elements and fails with "invalid length".
  void end_array(std::size_t expected_count);

  // Skips one well-formed value; the span variant returns its bytes.
  void skip_value();
  Span skip_value_span();

  // Errors, positioned where the reader stands (after what it consumed).
  [[noreturn]] void fail(std::string message) const;
  // Positioned on the next byte (which is not consumed).
  [[noreturn]] void fail_peek(std::string message) const;
  // "invalid type: {found}, expected {expected}": reads the next value to
  // name it.
  [[noreturn]] void fail_invalid_type(std::string_view expected);
  // "invalid value: {found}, expected {expected}".
  [[noreturn]] void fail_invalid_value(std::string_view found, std::string_view expected) const;
  // The found-value text of a number ("integer `5`", "floating point `1.5`").
  static std::string describe(const Number& n);

  std::size_t offset() const noexcept { return pos_; }
  std::string_view input() const noexcept { return input_; }

  // The innermost step of the current path; null at the top. Readers made
  // with held() / held_here() start in the path of the one that made them.
  const PathSegment* path() const noexcept { return path_; }
  // The text of a path, as JsonError::path() shows it.
  static std::string path_text(const PathSegment* path);

 private:
  static constexpr std::size_t NOT_HELD = static_cast<std::size_t>(-1);

  Reader(std::string_view input, std::size_t begin, std::size_t end, std::size_t held_at, std::size_t depth);
  [[noreturn]] void fail_at(std::size_t offset, std::string message) const;
  void enter();
  bool next_key_impl(std::string_view& key, const char* not_a_key);
  std::string_view parse_string(std::string& scratch);
  void parse_escape(std::string& out);
  std::uint16_t parse_hex4();
  void parse_ident(const char* rest);
  Number parse_number_after_sign(bool negative, std::size_t start);
  Number parse_float(std::size_t start);

  friend class PathScope;

  std::string_view input_;
  const PathSegment* path_ = nullptr;
  std::size_t pos_;
  std::size_t end_;
  std::size_t held_at_;
  std::size_t remaining_depth_;
  bool just_opened_ = false;  // the last call opened an array or object
  std::string scratch_;
  std::string key_scratch_;
};

// Puts one step on a reader's path for as long as it lives: around reading a
// member's value, a map value or an array element.
//
//     while (r.next_element()) { PathScope at(r, i++); read_value(r, v.emplace_back()); }
//
// A key that next_key() unescaped into the reader's buffer is copied (that
// buffer is reused by the next key); any other key must outlive the scope.
class PathScope {
 public:
  PathScope(Reader& r, std::string_view key) : r_(r) {
    seg_.parent = r.path_;
    seg_.key = key;
    const char* buf = r.key_scratch_.data();
    if (key.data() >= buf && key.data() < buf + r.key_scratch_.capacity() + 1) {
      copy_ = key;
      seg_.key = copy_;
    }
    r.path_ = &seg_;
  }
  PathScope(Reader& r, std::size_t index) : r_(r) {
    seg_.parent = r.path_;
    seg_.index = index;
    r.path_ = &seg_;
  }
  ~PathScope() { r_.path_ = seg_.parent; }
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

 private:
  Reader& r_;
  PathSegment seg_;
  std::string copy_;  // an unescaped key
};

// ---------------------------------------------------------------------------
// Codecs: how one C++ type is written, read and shown. Specialise for a type
// with a hand-made form; records and enums get theirs from their description.

// (`Codec` and `KeyCodec` are declared in json_fwd.hpp.)

template <>
struct KeyCodec<std::string> {
  static std::string_view text(const std::string& k) { return k; }
  static std::string parse(Reader&, std::string_view text) { return std::string(text); }
};

// Writes a value in compact or indented form.
template <class T>
void write_value(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}
// Reads a value where the reader stands.
template <class T>
void read_value(Reader& r, T& v) {
  Codec<T>::read(r, v);
}
// Appends a value's debug text.
template <class T>
void append_debug(std::string& out, const T& v) {
  Codec<T>::debug(out, v);
}

// The compact form: no whitespace anywhere.
template <class T>
std::string to_json_compact(const T& v) {
  Writer w(false);
  write_value(w, v);
  return w.take();
}

// The indented form: two spaces per level, no trailing newline.
template <class T>
std::string to_json_indented(const T& v) {
  Writer w(true);
  write_value(w, v);
  return w.take();
}

// Reads one whole JSON text as a T; throws JsonError.
template <class T>
T from_json(std::string_view text) {
  Reader r(text);
  T v{};
  read_value(r, v);
  r.finish();
  return v;
}

// The one-line debug text of a value ("Name { field: value, .. }").
template <class T>
std::string debug_text(const T& v) {
  std::string out;
  append_debug(out, v);
  return out;
}

// ---------------------------------------------------------------------------
// Built-in value kinds.

template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& v) { w.string_value(v); }
  static void read(Reader& r, std::string& v) { v.assign(r.read_string("a string")); }
  static void debug(std::string& out, const std::string& v) { append_debug_string(out, v); }
};

template <>
struct Codec<std::filesystem::path> {
  static void write(Writer& w, const std::filesystem::path& v) { w.string_value(v.native()); }
  static void read(Reader& r, std::filesystem::path& v) { v = std::string(r.read_string("path string")); }
  static void debug(std::string& out, const std::filesystem::path& v) { append_debug_string(out, v.native()); }
};

template <>
struct Codec<bool> {
  static void write(Writer& w, bool v) { w.bool_value(v); }
  static void read(Reader& r, bool& v) { v = r.read_bool(); }
  static void debug(std::string& out, bool v) { out += v ? "true" : "false"; }
};

namespace detail {
template <class T>
constexpr std::string_view int_expected() {
  if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else
    return "u64";
}
void append_u128(std::string& out, u128 v);
}  // namespace detail

// Integers: i8, i16, i32, i64, u8, u16, u32, u64.
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>>> {
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>)
      w.i64_value(v);
    else
      w.u64_value(v);
  }
  static void read(Reader& r, T& v) {
    if constexpr (std::is_signed_v<T>) {
      v = static_cast<T>(
          r.read_signed(detail::int_expected<T>(), std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    } else {
      v = static_cast<T>(r.read_unsigned(detail::int_expected<T>(), std::numeric_limits<T>::max()));
    }
  }
  static void debug(std::string& out, T v) { out += std::to_string(v); }
};

template <>
struct Codec<Usize> {
  static void write(Writer& w, Usize v) { w.u64_value(v.value); }
  static void read(Reader& r, Usize& v) { v.value = r.read_unsigned("usize", std::numeric_limits<std::size_t>::max()); }
  static void debug(std::string& out, Usize v) { out += std::to_string(v.value); }
};

template <>
struct Codec<u128> {
  static void write(Writer& w, u128 v) { w.u128_value(v); }
  static void read(Reader& r, u128& v) { v = r.read_u128(); }
  static void debug(std::string& out, u128 v) { detail::append_u128(out, v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      write_value(w, *v);
    else
      w.null_value();
  }
  static void read(Reader& r, std::optional<T>& v) {
    if (r.read_null()) {
      v.reset();
      return;
    }
    read_value(r, v.emplace());
  }
  static void debug(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    append_debug(out, *v);
    out += ')';
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) {
      w.element();
      write_value(w, e);
    }
    w.end_array();
  }
  static void read(Reader& r, std::vector<T>& v) {
    if (r.peek() != '[') r.fail_invalid_type("a sequence");
    v.clear();
    r.begin_array();
    while (r.next_element()) {
      PathScope at(r, v.size());
      read_value(r, v.emplace_back());
    }
  }
  static void debug(std::string& out, const std::vector<T>& v) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      append_debug(out, e);
    }
    out += ']';
  }
};

// A set: a JSON array in the set's order; elements given twice collapse.
// Debug text in braces.
template <class T, class C>
struct Codec<std::set<T, C>> {
  static void write(Writer& w, const std::set<T, C>& v) {
    w.begin_array();
    for (const auto& e : v) {
      w.element();
      write_value(w, e);
    }
    w.end_array();
  }
  static void read(Reader& r, std::set<T, C>& v) {
    if (r.peek() != '[') r.fail_invalid_type("a sequence");
    v.clear();
    r.begin_array();
    for (std::size_t i = 0; r.next_element(); ++i) {
      PathScope at(r, i);
      T e{};
      read_value(r, e);
      v.insert(std::move(e));
    }
  }
  static void debug(std::string& out, const std::set<T, C>& v) {
    out += '{';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      append_debug(out, e);
    }
    out += '}';
  }
};

template <class K, class T, class C>
struct Codec<std::map<K, T, C>> {
  static void write(Writer& w, const std::map<K, T, C>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(KeyCodec<K>::text(k));
      write_value(w, e);
    }
    w.end_object();
  }
  static void read(Reader& r, std::map<K, T, C>& v) {
    if (r.peek() != '{') r.fail_invalid_type("a map");
    v.clear();
    r.begin_object();
    std::string_view key;
    while (r.next_key(key)) {
      K k = KeyCodec<K>::parse(r, key);  // a bad key fails at the map's path
      PathScope at(r, key);
      r.colon();
      T e{};
      read_value(r, e);
      v.insert_or_assign(std::move(k), std::move(e));
    }
  }
  static void debug(std::string& out, const std::map<K, T, C>& v) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ", ";
      first = false;
      append_debug(out, k);
      out += ": ";
      append_debug(out, e);
    }
    out += '}';
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static void write(Writer& w, const std::pair<A, B>& v) {
    w.begin_array();
    w.element();
    write_value(w, v.first);
    w.element();
    write_value(w, v.second);
    w.end_array();
  }
  static void read(Reader& r, std::pair<A, B>& v) {
    if (r.peek() != '[') r.fail_invalid_type("a tuple of size 2");
    r.begin_array();
    if (!r.next_element()) r.fail("invalid length 0, expected a tuple of size 2");
    {
      PathScope at(r, std::size_t{0});
      read_value(r, v.first);
    }
    if (!r.next_element()) r.fail("invalid length 1, expected a tuple of size 2");
    {
      PathScope at(r, std::size_t{1});
      read_value(r, v.second);
    }
    r.end_array(2);
  }
  static void debug(std::string& out, const std::pair<A, B>& v) {
    out += '(';
    append_debug(out, v.first);
    out += ", ";
    append_debug(out, v.second);
    out += ')';
  }
};

// ---------------------------------------------------------------------------
// Record and enum descriptions.

// (`EnumInfo`, what TERVIK_JSON_ENUM declares, is in json_record.hpp.)

namespace detail {

// The unqualified name of T, from the compiler's function signature.
template <class T>
constexpr std::string_view type_name() {
  std::string_view s = __PRETTY_FUNCTION__;
  std::size_t b = s.find("T = ");
  if (b == std::string_view::npos) return "?";
  b += 4;
  std::size_t e = s.find_first_of(";]", b);
  s = s.substr(b, e - b);
  // Strip namespaces, but not a "::" inside template arguments.
  std::size_t depth = 0;
  std::size_t last = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<')
      ++depth;
    else if (s[i] == '>')
      --depth;
    else if (depth == 0 && s[i] == ':' && i + 1 < s.size() && s[i + 1] == ':')
      last = i + 2;
  }
  return s.substr(last);
}

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Item `index` of a comma-separated list, trimmed; empty when out of range.
constexpr std::string_view list_item(std::string_view list, std::size_t index) {
  std::size_t i = 0;
  while (true) {
    std::size_t comma = list.find(',');
    if (i == index) return trim(list.substr(0, comma));
    if (comma == std::string_view::npos) return {};
    list.remove_prefix(comma + 1);
    ++i;
  }
}

constexpr std::size_t list_size(std::string_view list) {
  if (trim(list).empty()) return 0;
  std::size_t n = 1;
  for (char c : list) n += c == ',';
  return n;
}

constexpr bool list_contains(std::string_view list, std::string_view name) {
  for (std::size_t i = 0, n = list_size(list); i < n; ++i) {
    if (list_item(list, i) == name) return true;
  }
  return false;
}

// In "a = \"x\", b = \"y\"": the quoted text after `name =`, else `name`.
constexpr std::string_view renamed(std::string_view list, std::string_view name) {
  for (std::size_t i = 0, n = list_size(list); i < n; ++i) {
    std::string_view item = list_item(list, i);
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(item.substr(0, eq)) != name) continue;
    std::string_view v = trim(item.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
    return v;
  }
  return name;
}

// Lookup hooks; the macros declare overloads found by argument-dependent lookup.
template <class T>
concept has_defaults = requires(const T* p) {
  tervik_json_defaults(p);
};
template <class T>
concept has_flatten = requires(const T* p) {
  tervik_json_flatten(p);
};
template <class T>
concept has_rename = requires(const T* p) {
  tervik_json_rename(p);
};

template <class T>
constexpr std::string_view defaults_list() {
  if constexpr (has_defaults<T>)
    return tervik_json_defaults(static_cast<const T*>(nullptr));
  else
    return {};
}
template <class T>
constexpr std::string_view flatten_list() {
  if constexpr (has_flatten<T>)
    return tervik_json_flatten(static_cast<const T*>(nullptr));
  else
    return {};
}
template <class T>
constexpr std::string_view rename_list() {
  if constexpr (has_rename<T>)
    return tervik_json_rename(static_cast<const T*>(nullptr));
  else
    return {};
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept described = boost::describe::has_describe_members<T>::value;

template <class T>
struct is_variant : std::false_type {};
template <class... A>
struct is_variant<std::variant<A...>> : std::true_type {};

template <class E>
concept tagged_enum = is_variant<E>::value && requires(const E* p) {
  { tervik_json_enum(p) } -> std::convertible_to<EnumInfo>;
};

std::string snake_case(std::string_view name);
std::string invalid_length(std::size_t given, std::string_view expected);
std::string elements_text(std::string_view prefix, std::size_t n);  // "{prefix} with n elements"
std::string in_sequence_text(std::size_t n);                        // "n elements in sequence"
std::string unknown_variant(std::string_view name, const std::vector<std::string>& variants);
std::string quoted_field(std::string_view what, std::string_view key);  // "missing field `k`"

// The static description of a record type.
template <class T>
struct RecordInfo {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  static constexpr std::size_t N = boost::mp11::mp_size<Members>::value;

  template <std::size_t... I>
  static constexpr std::array<std::string_view, N> make_keys(std::index_sequence<I...>) {
    return {renamed(rename_list<T>(), boost::mp11::mp_at_c<Members, I>::name)...};
  }
  template <std::size_t... I>
  static constexpr std::array<bool, N> make_flags(std::string_view list, std::index_sequence<I...>) {
    (void)list;
    return {list_contains(list, boost::mp11::mp_at_c<Members, I>::name)...};
  }
  template <std::size_t... I>
  static constexpr bool all_named(std::string_view list, std::index_sequence<I...>) {
    for (std::size_t i = 0, n = list_size(list); i < n; ++i) {
      std::string_view item = list_item(list, i);
      std::size_t eq = item.find('=');
      if (eq != std::string_view::npos) item = trim(item.substr(0, eq));
      if (!((item == boost::mp11::mp_at_c<Members, I>::name) || ...)) return false;
    }
    return true;
  }

  static constexpr std::array<std::string_view, N> keys = make_keys(std::make_index_sequence<N>());
  static constexpr std::array<bool, N> has_default = make_flags(defaults_list<T>(), std::make_index_sequence<N>());
  static constexpr std::array<bool, N> flattened = make_flags(flatten_list<T>(), std::make_index_sequence<N>());
  static constexpr bool any_flattened = list_size(flatten_list<T>()) > 0;
  static constexpr std::string_view name = type_name<T>();

  static_assert(all_named(defaults_list<T>(), std::make_index_sequence<N>()),
                "TERVIK_JSON_DEFAULTS names a member the record does not describe");
  static_assert(all_named(flatten_list<T>(), std::make_index_sequence<N>()),
                "TERVIK_JSON_FLATTEN names a member the record does not describe");
  static_assert(all_named(rename_list<T>(), std::make_index_sequence<N>()),
                "TERVIK_JSON_RENAME names a member the record does not describe");

  // The field whose key is `key`, or N. Tries `hint` first (keys mostly come
  // in declaration order).
  static std::size_t find(std::string_view key, std::size_t hint) {
    if (hint < N && keys[hint] == key) return hint;
    for (std::size_t i = 0; i < N; ++i) {
      if (keys[i] == key) return i;
    }
    return N;
  }

  template <class F>
  static void with_field(T& v, std::size_t i, F&& f) {
    if constexpr (N > 0) {
      boost::mp11::mp_with_index<N>(i, [&](auto I) { f(v.*(boost::mp11::mp_at_c<Members, I>::pointer)); });
    }
  }
};

template <class T>
std::string struct_expected() {
  return "struct " + std::string(RecordInfo<T>::name);
}

// Writes the record's members into the object that is open.
template <class T>
void write_members(Writer& w, const T& v);

template <class T>
void read_record(Reader& r, T& v);
template <class T>
void read_record_from_held(Reader& ctx, const HeldMap& held, T& v);
template <class T>
void read_record_from_seq(Reader& ctx, const std::vector<Span>& elems, T& v, const std::string& expected);

template <class T>
void debug_members(std::string& out, const T& v);

// Flattened members: an enum or record whose keys stand in the outer object.
template <class M>
void write_flat(Writer& w, const M& m);
template <class M>
void read_flat(Reader& ctx, const HeldMap& held, M& m);

}  // namespace detail

// Records: any type described with BOOST_DESCRIBE_STRUCT.
template <class T>
struct Codec<T, std::enable_if_t<detail::described<T>>> {
  static void write(Writer& w, const T& v) {
    w.begin_object();
    detail::write_members(w, v);
    w.end_object();
  }
  static void read(Reader& r, T& v) { detail::read_record(r, v); }
  static void debug(std::string& out, const T& v) {
    out += detail::RecordInfo<T>::name;
    if constexpr (detail::RecordInfo<T>::N > 0) {
      out += " { ";
      detail::debug_members(out, v);
      out += " }";
    }
  }
};

namespace detail {

// The static description of an internally tagged enum.
template <class E>
struct EnumDesc {
  static constexpr std::size_t N = std::variant_size_v<E>;
  static constexpr EnumInfo info = tervik_json_enum(static_cast<const E*>(nullptr));
  static_assert(info.variants.empty() || list_size(info.variants) == N,
                "TERVIK_JSON_ENUM lists a different number of variants than the variant has");

  // The declared (capitalised) name of variant i; `holds` when it was
  // declared with "()" (a variant holding one record).
  static constexpr std::string_view raw(std::size_t i) {
    if (info.variants.empty()) {
      return [&]<std::size_t... I>(std::index_sequence<I...>) {
        std::array<std::string_view, N> names{type_name<std::variant_alternative_t<I, E>>()...};
        return names[i];
      }
      (std::make_index_sequence<N>());
    }
    return list_item(info.variants, i);
  }
  static constexpr bool holds(std::size_t i) {
    std::string_view s = raw(i);
    return s.size() > 2 && s.substr(s.size() - 2) == "()";
  }
  static constexpr std::string_view name(std::size_t i) {
    std::string_view s = raw(i);
    return holds(i) ? s.substr(0, s.size() - 2) : s;
  }
  // Tag values, in declaration order.
  static const std::vector<std::string>& tags() {
    static const std::vector<std::string> t = [] {
      std::vector<std::string> v;
      for (std::size_t i = 0; i < N; ++i) v.push_back(snake_case(name(i)));
      return v;
    }();
    return t;
  }
};

template <class E>
void write_enum_members(Writer& w, const E& v) {
  using D = EnumDesc<E>;
  w.key(D::info.tag);
  w.string_value(D::tags()[v.index()]);
  std::visit(
      [&](const auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        if constexpr (described<A>) {
          write_members(w, alt);
        }
      },
      v);
}

// Reads the tag value: a variant name, or (held) the variant's position.
template <class E>
std::size_t read_variant_id(Reader& r) {
  using D = EnumDesc<E>;
  int c = r.peek();
  if (c == '"') {
    std::string_view s = r.read_string("variant identifier");
    const auto& tags = D::tags();
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (tags[i] == s) return i;
    }
    r.fail(unknown_variant(s, tags));
  }
  if (r.is_held() && c >= '0' && c <= '9') {
    Number n = r.read_number();
    if (n.kind == Number::UNSIGNED) {
      if (n.u < D::N) return static_cast<std::size_t>(n.u);
      r.fail_invalid_value(Reader::describe(n), "variant index 0 <= i < " + std::to_string(D::N));
    }
    r.fail("invalid type: " + Reader::describe(n) + ", expected variant identifier");
  }
  r.fail_invalid_type("variant identifier");
}

template <class E, class F>
void emplace_variant(E& v, std::size_t index, F&& f) {
  boost::mp11::mp_with_index<EnumDesc<E>::N>(index, [&](auto I) { f(v.template emplace<I>()); });
}

// The variant's fields from the held keys of its object.
template <class E>
void read_variant_from_held(Reader& ctx, const HeldMap& held, std::size_t index, E& v) {
  emplace_variant(v, index, [&](auto& alt) {
    using A = std::decay_t<decltype(alt)>;
    if constexpr (described<A>) {
      if constexpr (RecordInfo<A>::N > 0) read_record_from_held(ctx, held, alt);
    } else {
      static_assert(described<A>, "enum variants must be described structs");
    }
  });
}

// The variant's fields from the elements after the tag in the array form.
template <class E>
void read_variant_from_seq(Reader& ctx, const std::vector<Span>& elems, std::size_t index, E& v) {
  using D = EnumDesc<E>;
  emplace_variant(v, index, [&](auto& alt) {
    using A = std::decay_t<decltype(alt)>;
    if constexpr (RecordInfo<A>::N > 0) {
      // A variant holding one record reads that record from the elements.
      std::string expected = D::holds(index)
                                 ? struct_expected<A>()
                                 : "struct variant " + std::string(D::info.name) + "::" + std::string(D::name(index));
      read_record_from_seq(ctx, elems, alt, elements_text(expected, RecordInfo<A>::N));
    } else if (!elems.empty()) {
      // A variant without data takes no elements after its tag.
      ctx.fail(invalid_length(elems.size(), in_sequence_text(0)));
    }
  });
}

template <class E>
void read_enum(Reader& r, E& v) {
  using D = EnumDesc<E>;
  int c = r.peek();
  if (c == '{') {
    r.begin_object();
    std::optional<std::size_t> index;
    HeldMap held;
    std::string_view key;
    while (r.next_key(key)) {
      if (key == D::info.tag) {
        if (index) r.fail(quoted_field("duplicate field", D::info.tag));
        r.colon();
        PathScope at(r, D::info.tag);
        index = read_variant_id<E>(r);
      } else {
        std::string k(key);
        r.colon();
        PathScope at(r, k);
        Span value = r.skip_value_span();
        held.push_back({std::move(k), value});
      }
    }
    if (!index) r.fail(quoted_field("missing field", D::info.tag));
    Reader ctx = r.held_here();
    read_variant_from_held(ctx, held, *index, v);
  } else if (c == '[') {
    r.begin_array();
    if (!r.next_element()) r.fail(quoted_field("missing field", D::info.tag));
    std::size_t index = 0;
    {
      PathScope at(r, std::size_t{0});
      index = read_variant_id<E>(r);
    }
    std::vector<Span> rest;
    while (r.next_element()) {
      PathScope at(r, rest.size() + 1);
      rest.push_back(r.skip_value_span());
    }
    Reader ctx = r.held_here();
    read_variant_from_seq(ctx, rest, index, v);
  } else {
    r.fail_invalid_type("internally tagged enum " + std::string(D::info.name));
  }
}

// An enum standing in its record's object: its tag is found among the keys
// that the record did not take.
template <class E>
void read_enum_from_held(Reader& ctx, const HeldMap& held, E& v) {
  using D = EnumDesc<E>;
  std::optional<std::size_t> index;
  HeldMap rest;
  for (const auto& e : held) {
    if (e.key == D::info.tag) {
      if (index) ctx.fail(quoted_field("duplicate field", D::info.tag));
      Reader sub = ctx.held(e.value);
      PathScope at(sub, e.key);
      index = read_variant_id<E>(sub);
    } else {
      rest.push_back(e);
    }
  }
  if (!index) ctx.fail(quoted_field("missing field", D::info.tag));
  read_variant_from_held(ctx, rest, *index, v);
}

template <class E>
void debug_enum(std::string& out, const E& v) {
  using D = EnumDesc<E>;
  std::size_t index = v.index();
  std::visit(
      [&](const auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        out += D::name(index);
        if constexpr (RecordInfo<A>::N > 0) {
          if (D::holds(index)) {
            out += '(';
            append_debug(out, alt);
            out += ')';
          } else {
            out += " { ";
            debug_members(out, alt);
            out += " }";
          }
        }
      },
      v);
}

}  // namespace detail

// Internally tagged enums: a std::variant declared with TERVIK_JSON_ENUM.
template <class E>
struct Codec<E, std::enable_if_t<detail::tagged_enum<E>>> {
  static void write(Writer& w, const E& v) {
    w.begin_object();
    detail::write_enum_members(w, v);
    w.end_object();
  }
  static void read(Reader& r, E& v) { detail::read_enum(r, v); }
  static void debug(std::string& out, const E& v) { detail::debug_enum(out, v); }
};

namespace detail {

template <class T>
void write_members(Writer& w, const T& v) {
  using Info = RecordInfo<T>;
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<Info::N>>([&](auto I) {
    const auto& m = v.*(boost::mp11::mp_at_c<typename Info::Members, I>::pointer);
    if constexpr (Info::flattened[I]) {
      write_flat(w, m);
    } else {
      w.key(Info::keys[I]);
      write_value(w, m);
    }
  });
}

template <class M>
void write_flat(Writer& w, const M& m) {
  static_assert(tagged_enum<M> || described<M>, "only enums and records can be flattened");
  if constexpr (tagged_enum<M>)
    write_enum_members(w, m);
  else if constexpr (described<M>)
    write_members(w, m);
}

template <class M>
void read_flat(Reader& ctx, const HeldMap& held, M& m) {
  // Only called for flattened members, which write_flat has checked.
  if constexpr (tagged_enum<M>)
    read_enum_from_held(ctx, held, m);
  else if constexpr (described<M>)
    read_record_from_held(ctx, held, m);
}

// After the object: absent optionals, defaults, or "missing field".
template <class T>
void check_missing(Reader& at, T& v, const std::array<bool, RecordInfo<T>::N>& seen) {
  using Info = RecordInfo<T>;
  for (std::size_t i = 0; i < Info::N; ++i) {
    if (seen[i] || Info::flattened[i] || Info::has_default[i]) continue;
    Info::with_field(v, i, [&](auto& m) {
      using M = std::decay_t<decltype(m)>;
      if constexpr (is_optional<M>::value) {
        m.reset();
      } else {
        at.fail(quoted_field("missing field", Info::keys[i]));
      }
    });
  }
}

template <class T>
void read_record_object(Reader& r, T& v) {
  using Info = RecordInfo<T>;
  std::array<bool, Info::N> seen{};
  HeldMap held;
  r.begin_object();
  std::string_view key;
  std::size_t hint = 0;
  while (r.next_key(key)) {
    std::size_t i = Info::find(key, hint);
    if (i < Info::N && !Info::flattened[i]) {
      if (seen[i]) r.fail(quoted_field("duplicate field", Info::keys[i]));
      r.colon();
      PathScope at(r, Info::keys[i]);
      Info::with_field(v, i, [&](auto& m) { read_value(r, m); });
      seen[i] = true;
      hint = i + 1;
    } else if constexpr (Info::any_flattened) {
      std::string k(key);
      r.colon();
      PathScope at(r, k);
      Span value = r.skip_value_span();
      held.push_back({std::move(k), value});
    } else {
      PathScope at(r, key);
      r.colon();
      r.skip_value();
    }
  }
  check_missing(r, v, seen);
  if constexpr (Info::any_flattened) {
    Reader ctx = r.held_here();
    for (std::size_t i = 0; i < Info::N; ++i) {
      if (Info::flattened[i]) Info::with_field(v, i, [&](auto& m) { read_flat(ctx, held, m); });
    }
  }
}

template <class T>
void fail_array_short(Reader& at, std::size_t from, const std::string& expected) {
  using Info = RecordInfo<T>;
  for (std::size_t j = from; j < Info::N; ++j) {
    if (!Info::has_default[j]) at.fail(invalid_length(j, expected));
  }
}

template <class T>
void read_record_array(Reader& r, T& v) {
  using Info = RecordInfo<T>;
  r.begin_array();
  for (std::size_t i = 0; i < Info::N; ++i) {
    if (!r.next_element()) {
      fail_array_short<T>(r, i, elements_text(struct_expected<T>(), Info::N));
      return;
    }
    PathScope at(r, i);
    Info::with_field(v, i, [&](auto& m) { read_value(r, m); });
  }
  r.end_array(Info::N);
}

template <class T>
void read_record(Reader& r, T& v) {
  int c = r.peek();
  if (c == '{') {
    read_record_object(r, v);
  } else if (c == '[' && !RecordInfo<T>::any_flattened) {
    read_record_array(r, v);
  } else {
    r.fail_invalid_type(struct_expected<T>());
  }
}

template <class T>
void read_record_from_held(Reader& ctx, const HeldMap& held, T& v) {
  using Info = RecordInfo<T>;
  std::array<bool, Info::N> seen{};
  HeldMap rest;
  for (const auto& e : held) {
    std::size_t i = Info::find(e.key, 0);
    if (i < Info::N && !Info::flattened[i]) {
      if (seen[i]) ctx.fail(quoted_field("duplicate field", Info::keys[i]));
      Reader sub = ctx.held(e.value);
      PathScope at(sub, Info::keys[i]);
      Info::with_field(v, i, [&](auto& m) { read_value(sub, m); });
      seen[i] = true;
    } else if constexpr (Info::any_flattened) {
      rest.push_back(e);
    }
  }
  check_missing(ctx, v, seen);
  if constexpr (Info::any_flattened) {
    for (std::size_t i = 0; i < Info::N; ++i) {
      if (Info::flattened[i]) Info::with_field(v, i, [&](auto& m) { read_flat(ctx, rest, m); });
    }
  }
}

template <class T>
void read_record_from_seq(Reader& ctx, const std::vector<Span>& elems, T& v, const std::string& expected) {
  using Info = RecordInfo<T>;
  for (std::size_t i = 0; i < Info::N; ++i) {
    if (i >= elems.size()) {
      fail_array_short<T>(ctx, i, expected);
      return;
    }
    Reader sub = ctx.held(elems[i]);
    PathScope at(sub, i + 1);  // element 0 of the array is the tag
    Info::with_field(v, i, [&](auto& m) { read_value(sub, m); });
  }
  if (elems.size() > Info::N) ctx.fail(invalid_length(elems.size(), in_sequence_text(Info::N)));
}

template <class T>
void debug_members(std::string& out, const T& v) {
  using Info = RecordInfo<T>;
  std::size_t i = 0;
  boost::mp11::mp_for_each<typename Info::Members>([&](auto D) {
    if (i > 0) out += ", ";
    out += Info::keys[i];
    out += ": ";
    append_debug(out, v.*D.pointer);
    ++i;
  });
}

}  // namespace detail
}  // namespace tervik::json

// The description macros (TERVIK_JSON_DEFAULTS, _FLATTEN, _RENAME, _ENUM) are in
// json_record.hpp, which record headers include instead of this one.
