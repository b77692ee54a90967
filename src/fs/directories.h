// Creating directories the way the output tree wants them. Safe from every thread.
#pragma once

#include <string>

#include "core/result.h"

namespace of {

// Creates `dir` and its missing parents with mode 0777 before the umask; an existing
// directory is no failure. A name taken by something else fails as "mkdir <dir>: not a
// directory".
Status makeDirectories(const std::string& dir);

}  // namespace of
