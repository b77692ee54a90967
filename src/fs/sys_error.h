// The texts of system failures, as the log shows them ("open user/id.txt: permission denied").
// Pure, safe from every thread.
#pragma once

#include <string>
#include <string_view>

namespace of {

// The C library's description of `err` with its first letter in lower case ("no such file or
// directory"); "errno N" for a number it does not know.
std::string errnoText(int err);

// `op` + " " + `path` + ": " + errnoText(err).
std::string systemError(std::string_view op, std::string_view path, int err);

}  // namespace of
