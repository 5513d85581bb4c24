// CircleState: the verified view of a circle membership log: its id and
// name, the controller and the members with their names.
//
// The daemon derives it from the stored log on every read
// (`circle_snapshot`), so no caller ever sees a log that does not validate.
// Until the signed membership log is kept, no log is ever stored and every
// snapshot is empty: the machine is in no circle.
#pragma once

#include <map>
#include <string>

#include "core/util/machine_id.hpp"

namespace tervik::circle {

// One member as the log names it.
struct Member {
  std::string name;
};

struct CircleState {
  std::string id;     // the circle's id, from its genesis entry
  std::string name;   // the circle's name
  MachineId controller;
  std::map<MachineId, Member> members;  // ascending id order; the controller included
};

}  // namespace tervik::circle
