// Feeding DaemonStatus ("/status") from the daemon's tasks: the refresh cycles' reports and
// the update loop's schedule. The functions return or register callbacks that only take the
// status's lock briefly; safe from every thread.
#pragma once

#include <chrono>
#include <functional>

#include "daemon/publish.h"
#include "model/daemon_status.h"

namespace of {

// Every cycle `publisher` reports becomes the status's last cycle. Returns the listener's id.
size_t reportCyclesTo(DaemonStatus& status, Publisher& publisher = of::publisher());

// For UpdateLoopOptions::scheduled: the next tick as a wall-clock time in the status.
std::function<void(Duration ahead)> scheduleTo(DaemonStatus& status);

}  // namespace of
