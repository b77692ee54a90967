// The program's version (set in the top CMakeLists.txt) and the git commit it was built from.
// Constants; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace of {

std::string_view version();
std::string_view gitCommit();  // "unknown" outside a git checkout

// "overlayfeed <version> (<commit>)", the line of --version.
inline std::string versionLine() {
  return "overlayfeed " + std::string(version()) + " (" + std::string(gitCommit()) + ")";
}

}  // namespace of
