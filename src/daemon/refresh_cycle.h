// handleSaves: one refresh cycle, the five Helix requests in turn, each record returned
// published (stored, written, told), else the record its slot still holds written again; a
// CycleReport for the cycle listeners at the end. Runs on the update loop's task, one at a
// time; it shares only the process-wide references and the publisher with other tasks.
#pragma once

#include <cstdint>

#include "twitch/helix.h"

namespace of {

// The daemon's cycle, with daemonHelixContext().
void handleSaves();
void handleSavesWith(const HelixContext& ctx);

// A configured maximum as the requests take it: 0 or less means no limit (-1).
int64_t effectiveMax(int64_t configured);

}  // namespace of
