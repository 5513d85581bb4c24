// The description of a record, for the headers that declare records: what a
// record's header needs to describe its fields for the JSON layer
// (core/util/json.hpp, which explains each form with examples), and nothing
// of the layer's reader and writer.
//
//     #include "core/util/json_record.hpp"
//
//     struct ServiceInfo { std::string name; std::uint16_t port; std::string protocol = "tcp"; json::Usize uses; };
//     BOOST_DESCRIBE_STRUCT(ServiceInfo, (), (name, port, protocol, uses))
//     TERVIK_JSON_DEFAULTS(ServiceInfo, protocol, uses)
//
//     using SessionStatus = std::variant<Running, Exited>;
//     TERVIK_JSON_ENUM(SessionStatus, state, Running, Exited)
//
// The unit that writes or reads the record includes json.hpp.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/describe/class.hpp>

#include "core/util/json_fwd.hpp"

namespace tervik::json {

// Unsigned 128-bit integers (file modification times in nanoseconds).
using u128 = unsigned __int128;

// A count read and named as "usize" (std::size_t is the same type as
// std::uint64_t here, which reads as "u64").
struct Usize {
  std::size_t value = 0;
  Usize() = default;
  Usize(std::size_t v) : value(v) {}  // NOLINT: implicit on purpose
  // Compares and converts as the plain count.
  operator std::size_t() const { return value; }
};

// What TERVIK_JSON_ENUM declares: the enum's name, its tag key and (unless
// taken from the alternatives' type names) the variant names.
struct EnumInfo {
  std::string_view name;
  std::string_view tag;
  std::string_view variants;  // "A, B(), C" as written in the macro; empty: type names
};

}  // namespace tervik::json

// The macros go in the namespace of the record (they declare functions found
// by argument-dependent lookup).

// Declares which members of `Type` take their default (the value in a
// default-constructed Type) when the key or array element is missing.
#define TERVIK_JSON_DEFAULTS(Type, ...) \
  constexpr std::string_view tervik_json_defaults(const Type*) { return #__VA_ARGS__; }

// Declares the members of `Type` (an enum or a record) whose keys stand in
// Type's own object, after its other keys.
#define TERVIK_JSON_FLATTEN(Type, ...) \
  constexpr std::string_view tervik_json_flatten(const Type*) { return #__VA_ARGS__; }

// Declares JSON keys that differ from the member names: member = "key", ...
#define TERVIK_JSON_RENAME(Type, ...) \
  constexpr std::string_view tervik_json_rename(const Type*) { return #__VA_ARGS__; }

// Declares a std::variant `Type` as an internally tagged enum with the tag key
// `tag`, optionally followed by the variant names (default: the alternatives'
// type names); a name with "()" marks a variant that holds one record.
#define TERVIK_JSON_ENUM(Type, tag, ...) \
  constexpr ::tervik::json::EnumInfo tervik_json_enum(const Type*) { return {#Type, #tag, "" #__VA_ARGS__}; }
