// The JSON layer's names, declared only: for headers that declare a type's
// own JSON form (`Codec` and `KeyCodec` specialisations, which take a
// `Writer&` or `Reader&`) or name the layer's types in declarations, without
// the weight of core/util/json.hpp. Code that writes or reads JSON includes
// json.hpp.
//
//     #include "core/util/json_fwd.hpp"
//
//     namespace tervik::json {
//     template <>
//     struct Codec<MachineId> {
//       static void write(Writer& w, const MachineId& v);   // defined in the .cpp
//       static void read(Reader& r, MachineId& v);
//       static void debug(std::string& out, const MachineId& v);
//     };
//     }  // namespace tervik::json
#pragma once

namespace tervik::json {

class Writer;
class Reader;
class JsonError;
class Value;
class Object;

// How one C++ type is written, read and shown (see json.hpp).
template <class T, class Enable = void>
struct Codec;

// How a map key of type K is turned into text and back (see json.hpp).
template <class K, class Enable = void>
struct KeyCodec;

}  // namespace tervik::json
