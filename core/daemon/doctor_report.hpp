// DoctorReport: the daemon's diagnostics as GET /v1/doctor returns them.
//
// A report is the ordered list of checks that the daemon ran; each check has
// a name, a status ("ok", "warn" or "fail" as the daemon writes it; readers
// take any text) and a detail for the user. The command line reads it with
// the generic JSON reader, object or positional form.
//
//     auto report = json::from_json<DoctorReport>(body);
//     for (const DoctorCheck& c : report.checks) print(c.name, c.status, c.detail);
#pragma once

#include <string>
#include <vector>

#include "core/util/json_record.hpp"

namespace tervik::daemon {

// One diagnostic check and its result.
struct DoctorCheck {
  std::string name;    // the check's name
  std::string status;  // "ok", "warn" or "fail"
  std::string detail;  // the explanation shown to the user

  friend bool operator==(const DoctorCheck&, const DoctorCheck&) = default;
};
BOOST_DESCRIBE_STRUCT(DoctorCheck, (), (name, status, detail))

// Every check, in the order in which they ran.
struct DoctorReport {
  std::vector<DoctorCheck> checks;

  friend bool operator==(const DoctorReport&, const DoctorReport&) = default;
};
BOOST_DESCRIBE_STRUCT(DoctorReport, (), (checks))

}  // namespace tervik::daemon
