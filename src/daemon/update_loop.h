// updateLoop: runs the refresh cycle once at start and then at a fixed rate while a user is
// signed in. It runs on a thread of its own; the cycles never overlap.
#pragma once

#include <functional>
#include <stop_token>

#include "core/duration.h"

namespace of {

struct UpdateLoopOptions {
  // An interval at or below `threshold` is replaced by `floor`.
  Duration threshold = std::chrono::seconds(10);
  Duration floor = std::chrono::seconds(20);
  // Ends the loop (for tests); the daemon's loop never ends.
  std::stop_token stop;
};

// The interval the loop uses for a configured `update_interval`.
Duration effectiveInterval(Duration configured, const UpdateLoopOptions& options = {});

// If a user is present, runs `cycle` at once; then reads settings.UpdateInterval once,
// logs "Update interval: %s" and runs `cycle` on every tick while a user is present.
// Blocks until options.stop is requested.
void updateLoop(const std::function<void()>& cycle, const UpdateLoopOptions& options = {});

}  // namespace of
