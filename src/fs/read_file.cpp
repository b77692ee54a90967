/*
 * Reads a file in chunks through a raw descriptor until end of file or the byte limit.
 */
#include "fs/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fs/file_ops.h"
#include "fs/sys_error.h"

namespace of {

Result<std::string> readWholeFile(const std::string& path, size_t limit) {
  const int fd = fileOps().open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return Error{systemError("open", path, errno)};
  std::string content;
  char buf[16384];
  while (content.size() < limit) {
    // Never asks for more than the limit leaves: with a limit of 20000, reads request 16384, then
    // at most 3616.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - content.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      const int err = errno;
      ::close(fd);
      return Error{systemError("read", path, err)};
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace of
