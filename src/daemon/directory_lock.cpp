#include "daemon/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "fs/sys_error.h"

namespace of {

DirectoryLock::DirectoryLock(const std::string& path) {
  // No O_TRUNC and no write: a second daemon touches nothing of the first's files.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error_ = systemError("open", path, errno);
    return;
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    outcome_ = Outcome::Held;
    return;
  }
  const int err = errno;
  outcome_ = err == EWOULDBLOCK ? Outcome::HeldByAnother : Outcome::Failed;
  error_ = systemError("flock", path, err);
  ::close(fd_);
  fd_ = -1;
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace of
