// Reply records of the workshop's history and link routes, read by the
// workshop commands; the daemon's workshop code owns them.
#pragma once

#include "core/workshop/history.hpp"
#include "core/workshop/link.hpp"

namespace tervik::cli {

using workshop::HistoryEntry;
using workshop::WorkshopLinkResult;

}  // namespace tervik::cli
