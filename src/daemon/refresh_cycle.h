// handleSaves: one refresh cycle, the five Helix requests in turn, each followed by the
// writer of the record its slot then holds. Runs on the update loop's task, one at a time;
// it shares only the process-wide references with other tasks.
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
