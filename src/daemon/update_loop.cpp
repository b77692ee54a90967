#include "daemon/update_loop.h"

#include "daemon/periodic_timer.h"
#include "log/log.h"
#include "model/globals.h"

namespace of {

Duration effectiveInterval(Duration configured, const UpdateLoopOptions& options) {
  if (configured < options.threshold + Duration{1}) return options.floor;
  return configured;
}

void updateLoop(const std::function<void()>& cycle, const UpdateLoopOptions& options) {
  if (user.load()) cycle();
  auto current = settings.load();
  Duration interval = effectiveInterval(current ? current->UpdateInterval : Duration{0}, options);
  log::info("Update interval: " + formatDuration(interval));
  runEvery(
      interval,
      [&cycle] {
        if (user.load()) cycle();
      },
      options.stop);
}

}  // namespace of
