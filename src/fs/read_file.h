// Reading a whole file into memory: the one way the daemon reads its settings and its user.
// Safe from every thread.
#pragma once

#include <cstddef>
#include <string>

#include "core/result.h"

namespace of {

// The content of `path`, at most `limit` bytes of it (a longer file is cut there, so an
// endless one cannot fill the memory). Failures read "open <path>: <reason>" or
// "read <path>: <reason>".
Result<std::string> readWholeFile(const std::string& path, size_t limit = static_cast<size_t>(-1));

}  // namespace of
