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
#pragma once

#include <cstddef>

#include "core/workshop/workshop.hpp"

namespace tervik::workshop {

// One scan (see above): the number of recorded changes. Fails when the
// workshop folder cannot be opened, or with the first write error of the
// state or approvals file (the changes stay in memory). Blocking.
std::size_t scan_workshop(Workshop& ws);

}  // namespace tervik::workshop
