#include "core/cli.h"

#include "core/placeholders.h"
#include "core/version.h"
#include "log/log.h"
#include "text/utf8.h"

namespace of {
namespace {

constexpr std::string_view kSettingsFlag = "settings-file";

CommandLineExit failure(std::string_view program, const std::string& line) {
  return CommandLineExit{line + "\n", line + "\n" + usageText(program), 2};
}

CommandLineExit help(std::string_view program) {
  return CommandLineExit{"pflag: help requested\n", usageText(program), 2};
}

// The first character of a group of short options, U+FFFD when it is not valid UTF-8.
char32_t firstChar(std::string_view s) {
  char32_t r = 0xFFFD;
  utf8::decode(s, 0, r);
  return r;
}

}  // namespace

// Written by hand: the error lines and the usage text are fixed byte for byte.
std::string usageText(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  out += "      --" + std::string(kSettingsFlag) + " string   Path to settings file (default " +
         log::quote(CommandLine{}.SettingsFile) + ")\n";
  return out;
}

std::variant<CommandLine, CommandLineExit> parseCommandLine(const std::vector<std::string>& args) {
  std::string program = args.empty() ? "" : args[0];
  CommandLine result;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Plain arguments (the program's name among them, a lone "-") are accepted and ignored.
    if (arg.size() < 2 || arg[0] != '-') continue;
    if (arg == "--") break;
    if (arg[1] == '-') {
      std::string_view name = std::string_view(arg).substr(2);
      if (name[0] == '-' || name[0] == '=') return failure(program, "bad flag syntax: " + arg);
      size_t eq = name.find('=');
      std::string_view key = name.substr(0, eq);
      if (key == kSettingsFlag) {
        if (eq != std::string_view::npos) {
          result.SettingsFile = std::string(name.substr(eq + 1));
        } else if (i + 1 < args.size()) {
          result.SettingsFile = args[++i];
        } else {
          return failure(program, "flag needs an argument: " + arg);
        }
      } else if (key == "help") {
        return help(program);
      } else if (key == "version") {
        return CommandLineExit{versionLine() + "\n", "", 0};
      } else {
        return failure(program, "unknown flag: --" + std::string(key));
      }
      continue;
    }
    // A group of one-letter options; none is defined, so its first letter decides.
    std::string_view group = std::string_view(arg).substr(1);
    if (group[0] == 'h') return help(program);
    return failure(program, "unknown shorthand flag: " + quoteChar(firstChar(group)) + " in -" +
                                std::string(group));
  }
  return result;
}

}  // namespace of
