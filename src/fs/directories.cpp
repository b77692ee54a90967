/*
 * Builds a directory path from the top down: makeDirectories first calls itself for the parent,
 * then creates the last level.
 */
#include "fs/directories.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/path_clean.h"
#include "fs/sys_error.h"

namespace of {

Status makeDirectories(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error{systemError("mkdir", dir, ENOTDIR)};
  }
  const std::string parent = parentDirectory(dir);
  if (parent != "." && parent != "/" && parent != dir) {
    if (Status s = makeDirectories(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0777) != 0) {
    const int err = errno;
    // The name can appear between the first stat and this call; only a directory there counts as
    // success.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error{systemError("mkdir", dir, err)};
  }
  return {};
}

}  // namespace of
