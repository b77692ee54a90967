// The command line: the record `cfg` and its parser. The parser is pure; `cfg` is written
// once by main before any other thread starts and only read afterwards.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace of {

struct CommandLine {
  std::string SettingsFile = "settings.yml";
};

// What the process prints and its exit status when the command line ends it
// (a parse error or a request for help, status 2; --version, status 0).
struct CommandLineExit {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = 2;
};

// The usage text, "Usage of <program>:" and one line per option.
std::string usageText(std::string_view program);

// Parses the whole argument vector, the program's name (args[0]) included.
std::variant<CommandLine, CommandLineExit> parseCommandLine(const std::vector<std::string>& args);

// The process's command line; set once in main.
inline CommandLine cfg;

}  // namespace of
