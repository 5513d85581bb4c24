// Reading a route's JSON body into its record, with the server's refusals.
//
//     auto patch = read_json_body<ConfigPatch>(req);   // or throws Rejection
//
// A request without a JSON content type is refused with 415, a body that is
// not JSON with 400 ("Failed to parse the request body as JSON: ..."), JSON
// that does not fit the record with 422 ("Failed to deserialize the JSON
// body into the target type: <path>: ...", the path of the key or element
// where the reader failed, "." for the body itself). The handler runs only
// with a record.
#pragma once

#include "core/control/server.hpp"
#include "core/util/json.hpp"
#include "core/util/json_error.hpp"
#include "core/util/json_value.hpp"

namespace tervik::control {

template <class T>
T read_json_body(const Request& req) {
  const std::string& body = req.json_body();
  try {
    (void)json::from_json<json::Value>(body);
  } catch (const json::JsonError& e) {
    reject_json_syntax(e.text());
  }
  try {
    return json::from_json<T>(body);
  } catch (const json::JsonError& e) {
    reject_json_data(e.path(), e.text());
  }
}

}  // namespace tervik::control
