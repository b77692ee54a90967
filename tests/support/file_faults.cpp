/*
 * Builds two FileOps whose hooks stand in for open and write and otherwise pass through to the
 * system calls. The first judges an open by permission bits before making it; the second notes
 * descriptors as they are opened and fails later writes to them, so its two hooks share one locked
 * set.
 */
#include "support/file_faults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <set>

#include "core/path_clean.h"

namespace of::test {

namespace {

bool allowed(const std::string& path, mode_t bit) {
  // A path that cannot be examined counts as allowed, leaving the real open to report the error.
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 || (st.st_mode & bit) != 0;
}

}  // namespace

FileOps ownerPermissionChecks() {
  FileOps ops;
  ops.open = [](const std::string& path, int flags, mode_t mode) {
    const int access = flags & O_ACCMODE;
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    // O_RDONLY is 0 on Linux, so access is compared by value, not tested as a bit; O_RDWR passes
    // both inequalities and needs both permissions.
    const bool refused =
        (exists && access != O_WRONLY && !(st.st_mode & S_IRUSR)) ||
        (exists && access != O_RDONLY && !(st.st_mode & S_IWUSR)) ||
        (!exists && (flags & O_CREAT) && !allowed(parentDirectory(path), S_IWUSR));
    if (refused) {
      errno = EACCES;
      return -1;
    }
    return ::open(path.c_str(), flags, mode);
  };
  return ops;
}

FileOps failingWrites(std::string part, int err) {
  struct Shared {
    std::mutex m;
    std::set<int> fds;  // descriptors opened under `part` and not known to be closed
  };
  // Held by both lambdas, so the set outlives this function.
  auto shared = std::make_shared<Shared>();
  FileOps ops;
  ops.open = [shared, part](const std::string& p, int flags, mode_t mode) {
    const int fd = ::open(p.c_str(), flags, mode);
    std::lock_guard lock(shared->m);
    if (fd >= 0 && p.find(part) != std::string::npos) {
      shared->fds.insert(fd);
    } else if (fd >= 0) {
      shared->fds.erase(fd);  // a number used again for another file
    }
    return fd;
  };
  ops.write = [shared, err](int fd, const void* data, size_t size) -> ssize_t {
    {
      std::lock_guard lock(shared->m);
      if (shared->fds.count(fd)) {
        errno = err;
        return -1;
      }
    }
    return ::write(fd, data, size);
  };
  return ops;
}

}  // namespace of::test
