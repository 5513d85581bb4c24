// Generic JSON values and the error body of the control API.
//
// A `Value` is the reader's own tree of objects, arrays, texts, numbers,
// booleans and null, for payloads that are passed through, built freely (the
// MCP server's replies) or printed as they came. An object keeps its members
// in the order in which they were inserted (or read), so copying a value
// copies its member order exactly; setting a key that exists replaces its
// value in place. Numbers keep their kind: unsigned, negative or floating
// point.
//
//     json::Value reply = json::Value::Object{};
//     reply["jsonrpc"] = "2.0";
//     reply["id"] = request["id"];          // an exact copy
//     json::to_json_compact(reply);         // {"jsonrpc":"2.0","id":7}
//     auto v = json::from_json<json::Value>(body);
//     if (const json::Value* e = v.find("error")) ...
//
// `ErrorBody` is the body of every failing control API reply: {"error": text}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/util/json_record.hpp"

namespace tervik::json {

class Value;

// Members of an object, in insertion order.
class Object {
 public:
  using Member = std::pair<std::string, Value>;

  Object() = default;
  Object(std::initializer_list<Member> members);

  // The member's value, or null when the key is not there.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Sets `key`: replaces the value in place, or appends the member.
  Value& insert_or_assign(std::string key, Value value);
  // The value of `key`, appended as null when missing.
  Value& operator[](std::string_view key);
  bool erase(std::string_view key);

  using const_iterator = std::vector<Member>::const_iterator;
  using iterator = std::vector<Member>::iterator;
  std::size_t size() const noexcept;
  bool empty() const noexcept;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();

  friend bool operator==(const Object&, const Object&);

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = json::Object;
  enum class Kind { NULL_VALUE, BOOL, UNSIGNED, NEGATIVE, FLOAT, STRING, ARRAY, OBJECT };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  // Non-negative integers are stored as unsigned ones.
  Value(int v) : v_(from_signed(v)) {}
  Value(unsigned v) : v_(static_cast<std::uint64_t>(v)) {}
  Value(long v) : v_(from_signed(v)) {}
  Value(long long v) : v_(from_signed(v)) {}
  Value(unsigned long v) : v_(static_cast<std::uint64_t>(v)) {}
  Value(unsigned long long v) : v_(static_cast<std::uint64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Array v) : v_(std::move(v)) {}
  Value(Object v) : v_(std::move(v)) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::NULL_VALUE; }
  bool is_bool() const noexcept { return kind() == Kind::BOOL; }
  bool is_number() const noexcept {
    return kind() == Kind::UNSIGNED || kind() == Kind::NEGATIVE || kind() == Kind::FLOAT;
  }
  bool is_string() const noexcept { return kind() == Kind::STRING; }
  bool is_array() const noexcept { return kind() == Kind::ARRAY; }
  bool is_object() const noexcept { return kind() == Kind::OBJECT; }

  // The content of one kind; null when the value is of another kind. A
  // negative number is not an unsigned one; as_f64 converts any number.
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const std::uint64_t* as_u64() const { return std::get_if<std::uint64_t>(&v_); }
  std::optional<std::int64_t> as_i64() const;
  std::optional<double> as_f64() const;
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }

  // Member lookup on an object; null for other kinds or a missing key.
  const Value* find(std::string_view key) const;
  // Member access on an object (a null value becomes an empty object first).
  Value& operator[](std::string_view key);

  friend bool operator==(const Value&, const Value&) = default;

 private:
  using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;
  static Storage from_signed(long long v) {
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return static_cast<std::int64_t>(v);
  }

  Storage v_;
};

// Defined here, where Value is complete.
inline std::size_t Object::size() const noexcept { return members_.size(); }
inline bool Object::empty() const noexcept { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }

template <>
struct Codec<Value> {
  static void write(Writer& w, const Value& v);
  static void read(Reader& r, Value& v);
  static void debug(std::string& out, const Value& v);
};

template <>
struct Codec<Object> {
  static void write(Writer& w, const Object& v) { Codec<Value>::write(w, Value(v)); }
  static void read(Reader& r, Object& v);
  static void debug(std::string& out, const Object& v) { Codec<Value>::debug(out, Value(v)); }
};

// The body of a failing control API reply.
struct ErrorBody {
  std::string error;
};
BOOST_DESCRIBE_STRUCT(ErrorBody, (), (error))

// Reads a whole reply body as an ErrorBody; throws JsonError.
ErrorBody parse_error_body(std::string_view body);

// The failure message of a reply that was not a success: the "error" text
// when the body is an ErrorBody, else the whole body as text (invalid UTF-8
// replaced by U+FFFD).
std::string error_body_message(std::string_view body);

}  // namespace tervik::json
