// overlayfeed: the start order of the daemon.
#include <signal.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/cli.h"
#include "daemon/refresh_cycle.h"
#include "daemon/settings_updater.h"
#include "daemon/token_watcher.h"
#include "daemon/update_loop.h"
#include "log/log.h"
#include "model/globals.h"
#include "twitch/user_store.h"
#include "web/data_endpoint.h"
#include "web/router.h"
#include "web/server.h"
#include "web/signin.h"
#include "web/static_files.h"

int main(int argc, char** argv) {
  // A client that goes away must not end the daemon through SIGPIPE.
  signal(SIGPIPE, SIG_IGN);

  // 1. The command line; a parse error (or a request for help) ends the process here.
  auto parsed = of::parseCommandLine(std::vector<std::string>(argv, argv + argc));
  if (auto* exit = std::get_if<of::CommandLineExit>(&parsed)) {
    std::fputs(exit->err.c_str(), stderr);
    std::fputs(exit->out.c_str(), stdout);
    std::fflush(stdout);
    return exit->status;
  }
  of::cfg = std::get<of::CommandLine>(parsed);

  // 2. The settings and their reload task. Without settings there is no port, interval or
  // OAuth client: wait until the reload task loads them (each failure is logged there).
  auto settingsReload = of::settingsUpdater();
  of::waitForSettings();

  // 3. The stored user, completed by the users and channel requests.
  of::loadUser();
  // 4. The token watcher, on a thread of its own until its first failed refresh.
  std::thread([] { of::checkUserToken(); }).detach();
  // 5. The user as loaded (or <nil>).
  of::log::info("User: " + of::formatUserPlusV(of::user.load().get()));

  // 6. The route table, tried in this order.
  of::web::Router routes;
  routes.prefix("/static/", of::web::StaticFiles("./static", "/static/"));
  routes.exact("/login", of::web::handleTwitchLogin);
  routes.exact("/callback", of::web::handleTwitchCallback);
  routes.exact("/data", of::web::handleData);
  routes.exact("/", of::web::handleRoot);

  // 7. The update loop, on a thread of its own for the life of the process.
  std::function<void()> cycle = of::handleSaves;
  std::thread([cycle] { of::updateLoop(cycle); }).detach();

  // 8 and 9. Serve HTTP in the foreground; a listener failure ends the process.
  of::log::info("Starting webserver...");
  of::web::ServerOptions listenOn;
  listenOn.port = of::settings.load()->WebserverPort;
  of::web::Server server(routes.handler(), listenOn);
  of::Status served = server.serve();
  of::log::fatal(served ? "http: server stopped" : served.error().message);
}
