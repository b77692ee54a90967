// overlayfeed: the start order of the daemon.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/cli.h"
#include "daemon/directory_lock.h"
#include "daemon/labels.h"
#include "daemon/publish.h"
#include "daemon/eventsub_task.h"
#include "daemon/refresh_cycle.h"
#include "daemon/settings_updater.h"
#include "daemon/status_sources.h"
#include "daemon/stop_signals.h"
#include "daemon/token_watcher.h"
#include "daemon/update_loop.h"
#include "fs/replace_file.h"
#include "log/log.h"
#include "model/daemon_status.h"
#include "model/globals.h"
#include "twitch/rate_limit.h"
#include "twitch/user_store.h"
#include "web/data_endpoint.h"
#include "web/events.h"
#include "web/router.h"
#include "web/server.h"
#include "web/signin.h"
#include "web/static_files.h"
#include "web/status_endpoint.h"

namespace {

// What saves killed mid-way by an earlier run left: temporaries of ".user.json" (which may hold
// a token) and of the output files. Only once the directory is this process's own.
void removeStaleTemporaries() {
  for (const std::string_view path : {".user.json", "user/", "channel/", "followers/",
                                      "subscriptions/", "stream/", ".labels.json", "labels/"}) {
    // A directory not made yet holds nothing (the file's is the working directory).
    if (path.back() == '/' && ::access(std::string(path).c_str(), F_OK) != 0) continue;
    const std::string shown(path.substr(0, path.find_last_not_of('/') + 1));
    of::Result<size_t> removed = of::removeStaleTemporaries(std::string(path));
    if (!removed) {
      of::log::error("Unable to remove temporary files",
                     {{"path", shown}, {"error", removed.error().message}});
    } else if (*removed > 0) {
      of::log::info("Removed temporary files left by an interrupted save",
                    {{"path", shown}, {"count", std::to_string(*removed)}});
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A client that goes away must not end the daemon through SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  // Buffers of 128 KiB and more (long requests, large /data replies) are taken from the system
  // and given back when freed, so that what a burst of peers made the daemon hold is
  // released once they are gone, not kept by the allocator for good.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);

  // 1. The command line; a parse error (or a request for help) ends the process here.
  auto parsed = of::parseCommandLine(std::vector<std::string>(argv, argv + argc));
  if (auto* exit = std::get_if<of::CommandLineExit>(&parsed)) {
    std::fputs(exit->err.c_str(), stderr);
    std::fputs(exit->out.c_str(), stdout);
    std::fflush(stdout);
    return exit->status;
  }
  of::cfg = std::get<of::CommandLine>(parsed);

  // One daemon per directory, before anything is written; then what a killed save of an
  // earlier run left behind goes.
  of::DirectoryLock lock;
  if (lock.outcome() == of::DirectoryLock::Outcome::HeldByAnother) {
    of::log::fatal(of::kAlreadyRunning);
  }
  if (lock.outcome() == of::DirectoryLock::Outcome::Failed) {
    of::log::warning("Unable to lock the working directory", {{"error", lock.error()}});
  } else {
    removeStaleTemporaries();
  }
  // SIGTERM and SIGINT stop the daemon in order; set up before any other thread starts.
  of::StopOnSignals stop;

  // What "/status" shows beside the user; filled in by the tasks as they start and run.
  of::DaemonStatus status;
  status.setStarted(of::TimePoint::now());
  if (char* cwd = ::getcwd(nullptr, 0)) {
    status.setOutputDirectory(cwd);
    std::free(cwd);
  }

  // 2. The settings and their reload task. Without settings there is no port, interval or
  // OAuth client: wait until the reload task loads them (each failure is logged there).
  auto settingsReload = of::settingsUpdater();
  of::waitForSettings();

  // 3. The stored user, completed by the users and channel requests.
  of::loadUser();
  // 4. The token watcher, on a thread of its own until its first failed refresh.
  std::thread([&status] {
    of::checkUserToken();
    status.setTokenWatcherRunning(false);
  }).detach();
  // 5. The user as loaded (or <nil>).
  of::log::info("User: " + of::formatUserPlusV(of::user.load().get()));

  // 6. The route table, tried in this order.
  of::web::Router routes;
  routes.prefix("/static/", of::web::StaticFiles("./static", "/static/"));
  routes.exact("/login", of::web::handleTwitchLogin);
  std::atomic<uint16_t> listenPort{0};  // set once listening; read by the sign-in
  auto localURL = [&listenPort] { return "http://localhost:" + std::to_string(listenPort.load()); };
  of::web::SignInOptions signIn;
  signIn.loginURL = [localURL] { return localURL() + "/login"; };
  // The one route that reads a body (a form, within the server's body limit), and whose
  // handler blocks on Twitch and the disk: it runs on the server's pool, not an io thread.
  routes.exact("/callback", of::web::twitchCallbackHandler(signIn),
               {.bodyBytes = of::web::ServerOptions{}.maxBodyBytes, .blocking = true});
  routes.exact("/data", of::web::handleData);
  routes.exact("/status", of::web::statusHandler(status));
  // The event feed for overlays, and test alerts from this machine.
  of::web::EventStreams events;
  routes.exact("/events", events.eventsHandler());
  routes.exact("/events/test", events.testHandler());
  routes.exact("/", of::web::handleRoot);

  // The label files below labels/, kept moving by the event feed and the refresh cycles.
  of::LabelsService labels;

  // 7. The update loop, on a thread of its own for the life of the process; "/status" follows
  // its cycles and its schedule.
  of::reportCyclesTo(status);
  of::UpdateLoopOptions loop;
  loop.scheduled = of::scheduleTo(status);
  std::function<void()> cycle = of::handleSaves;
  std::thread([cycle, loop] { of::updateLoop(cycle, loop); }).detach();
  // The EventSub client, on a thread of its own; "/status" shows its connection.
  of::EventSubTask eventsub;
  status.setEventSubSource([&eventsub]() -> std::optional<of::EventSubStatus> {
    auto current = of::settings.load();
    if (current && !current->EventSub) return std::nullopt;  // "eventsub: off": no client
    return eventsub.status();
  });
  std::thread([&eventsub] { eventsub.run(); }).detach();

  // 8 and 9. Serve HTTP in the foreground; a listener failure ends the process.
  of::log::info("Starting webserver...");
  of::web::ServerOptions listenOn;
  listenOn.port = of::settings.load()->WebserverPort;
  listenOn.planner = routes.planner();
  of::web::Server server(routes.handler(), listenOn);
  if (of::Status listening = server.listen(); !listening) of::log::fatal(listening.error().message);
  stop.setStopServing([&server] {
    of::helixWaits().stop();  // a cycle waiting for Twitch's rate limit gives up at once
    server.stop();
  });
  listenPort = server.port();
  server.start();
  status.setListening(localURL());
  of::log::info("Listening", {{"url", localURL()}});
  if (!of::user.load()) of::log::info("Not signed in", {{"url", localURL() + "/login"}});
  of::Status served = server.wait();
  // A stop by signal ends the process from its own thread once the saves are done.
  while (stop.stopping()) std::this_thread::sleep_for(std::chrono::hours(1));
  of::log::fatal(served ? "http: server stopped" : served.error().message);
}
