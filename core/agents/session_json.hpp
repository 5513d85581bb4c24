// The JSON form of `SessionStatus`: internally tagged by "state", with the
// variants "running" and "exited" (whose "code" is an integer or null).
//
//     json::to_json_compact(SessionStatus{SessionExited{0}});   // {"state":"exited","code":0}
//
// Include it wherever a record holding a SessionStatus is written or read.
#pragma once

#include "core/agents/session_records.hpp"
#include "core/util/json.hpp"

namespace tervik {

TERVIK_JSON_ENUM(SessionStatus, state, Running, Exited)

}  // namespace tervik
