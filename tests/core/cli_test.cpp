/*
 * Checks the command line at two levels: parseCommandLine called in-process with argument vectors,
 * and the built daemon started through a shell to see its real streams and exit status. The parser
 * returns either a CommandLine or a CommandLineExit, so each in-process test demands the right
 * alternative before it reads it. The tests of the binary repeat some of the error and help cases
 * and add --version, which the in-process tables leave out.
 */
#include "core/cli.h"
#include "core/version.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <regex>
#include <cstdio>
#include <string>

#include "support/temp_dir.h"

namespace of {
namespace {

// The name after "Usage of" is the first argument, "prog" in these cases. The binary's test builds
// its own text, because there the name is the daemon's path.
const std::string kUsage =
    "Usage of prog:\n"
    "      --settings-file string   Path to settings file (default \"settings.yml\")\n";

// An empty vector, without even a program name, parses as if no option were given. An empty value
// after = replaces the default instead of falling back to it, and only the first = splits, so
// --settings-file=a=b yields "a=b".
TEST(CommandLine, SelectsTheSettingsFile) {
  struct Case {
    std::vector<std::string> args;
    std::string file;
  };
  const Case cases[] = {
      {{"prog"}, "settings.yml"},
      {{}, "settings.yml"},
      {{"prog", "--settings-file", "other.yml"}, "other.yml"},
      {{"prog", "--settings-file=other.yml"}, "other.yml"},
      {{"prog", "--settings-file="}, ""},
      {{"prog", "--settings-file=a=b"}, "a=b"},
      // The next argument is the value even when it looks like an option.
      {{"prog", "--settings-file", "--x"}, "--x"},
      // Plain arguments anywhere, a lone "-" among them; the last value wins.
      {{"prog", "a", "--settings-file", "1.yml", "-", "b", "--settings-file=2.yml", ""}, "2.yml"},
      // "--" ends the options: what follows is never read.
      {{"prog", "--settings-file=x.yml", "--", "--bogus", "-v", "--settings-file=y.yml"}, "x.yml"},
  };
  for (const Case& c : cases) {
    auto r = parseCommandLine(c.args);
    // Stops here on the wrong alternative, since std::get would throw. The message shows the
    // argument count because the vector may be empty.
    ASSERT_TRUE(std::holds_alternative<CommandLine>(r)) << c.args.size();
    EXPECT_EQ(std::get<CommandLine>(r).SettingsFile, c.file);
  }
}

// Shorthand letters are read from the left, so -hv asks for help while -xh fails on its x. The
// quoted letter is a whole character rather than a byte, as the two-byte é shows, and a quote is
// escaped inside the quotes.
TEST(CommandLine, ErrorLinesAndHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string out;  // what goes to standard output
    bool help;        // help: usage alone on standard error
  };
  const Case cases[] = {
      {{"prog", "--verbose"}, "unknown flag: --verbose\n", false},
      {{"prog", "--verbose=1", "--settings-file", "x"}, "unknown flag: --verbose\n", false},
      {{"prog", "-v"}, "unknown shorthand flag: 'v' in -v\n", false},
      {{"prog", "-vx"}, "unknown shorthand flag: 'v' in -vx\n", false},
      {{"prog", "-xh"}, "unknown shorthand flag: 'x' in -xh\n", false},
      {{"prog", "-\u00e9"}, "unknown shorthand flag: '\u00e9' in -\u00e9\n", false},
      {{"prog", "-'"}, "unknown shorthand flag: '\\'' in -'\n", false},
      {{"prog", "--settings-file"}, "flag needs an argument: --settings-file\n", false},
      {{"prog", "---x"}, "bad flag syntax: ---x\n", false},
      {{"prog", "--=x"}, "bad flag syntax: --=x\n", false},
      // The first error ends the parse.
      {{"prog", "--a", "--b"}, "unknown flag: --a\n", false},
      {{"prog", "-h"}, "pflag: help requested\n", true},
      {{"prog", "-hv"}, "pflag: help requested\n", true},
      {{"prog", "--help"}, "pflag: help requested\n", true},
      {{"prog", "--help=no"}, "pflag: help requested\n", true},
      {{"prog", "x", "--help", "--verbose"}, "pflag: help requested\n", true},
  };
  for (const Case& c : cases) {
    auto r = parseCommandLine(c.args);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(r)) << c.args[1];
    const CommandLineExit& e = std::get<CommandLineExit>(r);
    EXPECT_EQ(e.status, 2) << c.args[1];
    EXPECT_EQ(e.out, c.out) << c.args[1];
    // For an error, the line on standard output is repeated on standard error ahead of the usage;
    // the help line stays on standard output alone.
    EXPECT_EQ(e.err, c.help ? kUsage : c.out + kUsage) << c.args[1];
  }
}

// status stays -1 when popen fails or the process ends by a signal, a value that no real exit
// status can equal.
struct DaemonRun {
  std::string out, err;
  int status = -1;
};

// Runs the built daemon in `dir` with `args` (a shell-quoted string), capturing both streams.
DaemonRun runDaemon(const test::TempDir& dir, const std::string& args) {
  // exec replaces the shell with the daemon, so pclose reports the daemon's own end. popen carries
  // only one stream, hence standard error goes to a file. args stays unquoted here so that the
  // shell splits it into words.
  std::string cmd = "cd '" + dir.path().string() + "' && exec '" OF_DAEMON_PATH "' " + args +
                    " 2>'" + dir.file("stderr") + "'";
  DaemonRun run;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return run;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) run.out.append(buf.data(), n);
  // Waits for the process to end; after that the stderr file is complete and can be read.
  int st = pclose(p);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  run.err = test::readFile(dir.file("stderr"));
  return run;
}

// All runs share one directory, and the redirection truncates the stderr file each time, so no
// text of an earlier run is left in it. The test does not create x.yml, so --version has to answer
// without it.
TEST(CommandLineBinary, StreamsAndExitStatus) {
  test::TempDir dir;
  const std::string usage = "Usage of " OF_DAEMON_PATH
                            ":\n      --settings-file string   Path to settings file (default "
                            "\"settings.yml\")\n";
  struct Case {
    std::string args, out, err;
    // The cases that give no status are errors and help, which both end with 2.
    int status = 2;
  };
  // The version line: "overlayfeed <version> (<commit>)", nothing on standard error, status 0;
  // it does not join the usage text, and an error before it still wins.
  const std::string version = versionLine() + "\n";
  const Case cases[] = {
      {"--version", version, "", 0},
      {"--settings-file x.yml --version", version, "", 0},
      {"--verbose --version", "unknown flag: --verbose\n", "unknown flag: --verbose\n" + usage},
      {"--verbose", "unknown flag: --verbose\n", "unknown flag: --verbose\n" + usage},
      {"-v", "unknown shorthand flag: 'v' in -v\n", "unknown shorthand flag: 'v' in -v\n" + usage},
      {"--settings-file", "flag needs an argument: --settings-file\n",
       "flag needs an argument: --settings-file\n" + usage},
      {"-h", "pflag: help requested\n", usage},
      {"--help", "pflag: help requested\n", usage},
  };
  EXPECT_NE(gitCommit(), "");
  // regex_match has to cover the whole text, which is why the pattern ends in the newline. The
  // commit is seven or more lowercase hex digits, or the word "unknown".
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(overlayfeed \d+\.\d+\.\d+ \((?:[0-9a-f]{7,}|unknown)\)\n)")))
      << version;
  for (const Case& c : cases) {
    DaemonRun r = runDaemon(dir, c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
}

}  // namespace
}  // namespace of
