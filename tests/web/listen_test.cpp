// The built daemon ends with a fatal record and exit status 1 when it cannot listen.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/temp_dir.h"
#include "web/server.h"

namespace of::web {
namespace {

struct DaemonRun {
  int status = -1;  // exit status, or -1 when killed
  std::string err;
};

// Runs the daemon in `dir` (settings.yml there); kills it after `limit`.
DaemonRun runDaemon(const test::TempDir& dir, std::chrono::seconds limit) {
  // A file rather than a pipe takes the daemon's stderr, so it can't stall on a full pipe while
  // the parent only polls for its end.
  std::string errPath = dir.file("stderr.txt");
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child leaves through _exit so that it doesn't run the test program's exit handlers or
    // flush its copied buffers.
    if (::chdir(dir.path().c_str()) != 0) _exit(127);
    int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::execl(OF_DAEMON_PATH, OF_DAEMON_PATH, static_cast<char*>(nullptr));
    // Reached only if execl fails; 127 then shows up as a wrong status in the test.
    _exit(127);
  }
  DaemonRun run;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int wstatus = 0;
  // With WNOHANG, waitpid returns 0 as long as the child is running.
  while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After SIGKILL this is false, so status keeps its -1.
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  run.err = test::readFile(errPath);
  return run;
}

TEST(Listen, PortInUseIsFatalWithExitStatus1) {
  ServerOptions options;
  options.address = "127.0.0.1";
  // Listening is enough to occupy the port, so the holder is never started. It must stay in scope
  // until the daemon has run.
  Server holder([](const Request&, Response&) {}, options);
  ASSERT_TRUE(holder.listen().ok());
  std::string port = std::to_string(holder.port());

  test::TempDir dir;
  test::writeFile(dir.file("settings.yml"), "webserver_port: \"" + port + "\"\n");
  DaemonRun run = runDaemon(dir, std::chrono::seconds(20));
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("level=info msg=\"Starting webserver...\""), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("level=fatal msg=\"listen tcp :" + port +
                         ": bind: address already in use\"\n"),
            std::string::npos)
      << run.err;
}

TEST(Listen, InvalidPortIsFatal) {
  test::TempDir dir;
  // Ports end at 65535, so 70000 must be turned down before any bind, hence a message with no
  // "bind:" in it.
  test::writeFile(dir.file("settings.yml"), "webserver_port: \"70000\"\n");
  DaemonRun run = runDaemon(dir, std::chrono::seconds(20));
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("level=fatal msg=\"listen tcp: address 70000: invalid port\""),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace of::web
