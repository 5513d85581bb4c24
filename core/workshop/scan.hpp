// Workshop scan: turns what the user did in the workshop folder into signed
// manifest entries.
//
// One scan walks the folder (hidden names and symbolic links are skipped),
// and for each regular file compares its size and modification time with
// what the last scan saw. Only a file that differs is read and hashed; a new
// content that the secret guard accepts becomes the next version signed by
// this machine, with a history copy, and is approved here at once (this
// machine wrote it). A file that disappeared gets a deletion entry. Files
// over 25 MiB, files the guard refuses, files that cannot be read, and
// files and folders whose name is not valid UTF-8 ("name is not valid
// UTF-8") stay on this machine and are listed as blocked with the reason.
//
//     std::size_t changes = scan_workshop(*ws);   // blocking: on the blocking pool
//
// Scans never overlap (the workshop's scan lock). A scan works on a copy of
// the state and takes the state lock only to merge what it found, so no file
// is read or checked for secrets under it; every reader of the state sees it
// before or after a scan. A path that a received file or deletion changed
// while the scan ran keeps the received version, and the next scan looks at
// it again. A scan that changes no entry writes nothing. A folder that cannot be read is logged and its
// files are kept as they were (they do not count as deleted); only a
// workshop folder that cannot be opened at all fails the scan.
//
// The background task scans in rounds (`ScanRounds`): a round lists only the
// folders that the system reported changed since the last round (see
// core/platform/folder_watch.hpp), with the same rules as the whole walk
// for what it finds there; a round without reported changes touches no
// file. The first round, the first round once `WHOLE_WALK_INTERVAL` has
// passed since the last whole walk, every round after the system may have
// lost a change or after a failed round, and every round where the system
// reports nothing walk the whole folder as `scan_workshop` does. That whole walk is what catches the
// changes no event reports: a file edited through a hard link from outside
// the workshop, or a network or bind-mounted folder whose changes made
// elsewhere raise no event here.
//
//     workshop::ScanRounds rounds(*ws);
//     auto round = rounds.run();          // blocking: on the blocking pool
//     if (round.changes > 0) ...;
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>

#include "core/platform/folder_watch.hpp"
#include "core/workshop/workshop.hpp"

namespace tervik::workshop {

// One scan (see above): the number of recorded changes. Fails when the
// workshop folder cannot be opened, or with the first write error of the
// state or approvals file (the changes stay in memory). Blocking.
std::size_t scan_workshop(Workshop& ws);

// How often a round walks the whole folder while the system reports
// changes: a change that no event reports (see above) is seen within a
// minute, and the whole walk's cost (a metadata call per file: about 0.2 s
// of CPU at 100,000 files) is spread over 20 rounds at the default
// interval of 3 s. On a local folder every change is reported.
inline constexpr std::chrono::seconds WHOLE_WALK_INTERVAL{60};

// What one round did.
struct ScanRound {
  bool whole = false;       // the whole folder was walked
  std::size_t folders = 0;  // folders listed
  std::size_t changes = 0;  // recorded changes, as `scan_workshop` counts them
};

// The rounds of the background scan (see above). `whole_every` (the
// interval of the whole walk) and `max_watches` (the folders watched at
// most; more count as a failed watch) are there for tests. Not thread-safe:
// one task runs the rounds.
class ScanRounds {
 public:
  explicit ScanRounds(Workshop& ws, std::chrono::steady_clock::duration whole_every = WHOLE_WALK_INTERVAL,
                      std::size_t max_watches = std::numeric_limits<std::size_t>::max());

  // One round: fails as `scan_workshop` does. Blocking.
  ScanRound run();

 private:
  Workshop& ws_;
  platform::FolderWatch watch_;
  std::chrono::steady_clock::duration whole_every_;
  std::chrono::steady_clock::time_point last_whole_;  // the start of the last whole walk
  bool failed_ = false;                               // the last round failed
};

}  // namespace tervik::workshop
