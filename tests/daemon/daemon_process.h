// Daemon: the built daemon as a process of its own in a temporary directory, against the mock
// of Twitch, with its standard error in a file of that directory; killed at the end of the test
// unless it ended before. For the tests that check what the program does from outside.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/mock_twitch.h"
#include "support/temp_dir.h"
#include "web/raw_http.h"
#include "web/server.h"

namespace of {

using namespace std::chrono_literals;

// A port that was free a moment ago: bound on 127.0.0.1 at port 0, then released.
inline uint16_t freePort() {
  web::ServerOptions options;
  options.address = "127.0.0.1";
  web::Server probe([](const web::Request&, web::Response&) {}, options);
  EXPECT_TRUE(probe.listen().ok());
  return probe.port();
}

// The daemon running in a temporary directory, killed at the end of the test.
class Daemon {
 public:
  // Writes settings.yml for `port` (0: the system picks one, read back from the "Listening"
  // record by ready()) and starts the daemon.
  Daemon(const test::TempDir& dir, const test::MockTwitch& mock, uint16_t port,
         const std::string& extraSettings = "")
      : dir_(dir), port_(port) {
    const std::string portText = port == 0 ? "" : std::to_string(port);
    test::writeFile(dir.file("settings.yml"),
                    "client_id: the-client\n"
                    "client_secret: the-client-secret\n"
                    "verification_token: the-state\n"
                    "redirect_url: http://127.0.0.1:" + std::to_string(port) + "/callback\n"
                    "webserver_port: \"" + portText + "\"\n"
                    "twitch_api_url: " + mock.baseUrl() + "\n"
                    "twitch_id_url: " + mock.baseUrl() + "\n"
                    // No EventSub connection to Twitch from a test; a test may switch it on.
                    "eventsub: off\n" + extraSettings);
    start("stderr.txt");
  }
  // Starts another daemon in a directory as it is, its standard error in `stderrName`.
  Daemon(const test::TempDir& dir, const std::string& stderrName) : dir_(dir), port_(0) {
    start(stderrName);
  }
  void start(const std::string& stderrName) {
    errPath_ = dir_.file(stderrName);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.path().c_str()) != 0) _exit(127);
      int fd = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      ::execl(OF_DAEMON_PATH, OF_DAEMON_PATH, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Daemon() {
    if (alive()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Waits until the daemon answers "/".
  bool ready() {
    auto until = std::chrono::steady_clock::now() + 20s;
    if (port_ == 0) {
      const std::string mark = "msg=Listening url=\"http://localhost:";
      if (!waitForLog(mark)) return false;
      const std::string text = log();
      port_ = static_cast<uint16_t>(std::stoi(text.substr(text.find(mark) + mark.size())));
    }
    while (std::chrono::steady_clock::now() < until && alive()) {
      try {
        if (test::rawRequest(port_, test::get("/")).body == "Hi!") return true;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool alive() {
    if (exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return false;
    }
    return true;
  }
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (alive() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    if (alive()) return std::nullopt;
    return exitStatus_;
  }
  std::string log() const { return test::readFile(errPath_); }
  // Waits until the log holds `text` (false when the daemon ended or 20 s passed first).
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (log().find(text) != std::string::npos) return true;
      if (!alive()) return log().find(text) != std::string::npos;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // SIGSTOP, and back only once every thread of the daemon has stopped (the signal reaches
  // them a moment after kill returns).
  bool holdStill() {
    ::kill(pid_, SIGSTOP);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      bool allStopped = true;
      const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
      for (const auto& t : std::filesystem::directory_iterator(tasks)) {
        const std::string stat = test::readFile(t.path().string() + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') {
          allStopped = false;
        }
      }
      if (allStopped) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  uint16_t port() const { return port_; }

 private:
  const test::TempDir& dir_;
  uint16_t port_;
  std::string errPath_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int exitStatus_ = -1;
};

}  // namespace of
