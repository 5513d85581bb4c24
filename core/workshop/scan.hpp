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
// The whole scan holds the state lock, so scans never overlap and every
// reader of the state sees it before or after a scan. A scan that changes
// nothing writes nothing. A folder that cannot be read is logged and its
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
