// DirectoryLock: one daemon per working directory, through an exclusive flock on
// ".overlayfeed.lock" held for the life of the process. Not copyable; used by main only.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace of {

inline constexpr std::string_view kLockFile = ".overlayfeed.lock";
inline constexpr std::string_view kAlreadyRunning =
    "Another overlayfeed is running in this directory";

class DirectoryLock {
 public:
  enum class Outcome { Held, HeldByAnother, Failed };

  // Opens (creating when missing, mode 0644 before the umask) and locks `path` without
  // waiting. The lock is released when the object goes, or the process ends.
  explicit DirectoryLock(const std::string& path = std::string(kLockFile));
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  Outcome outcome() const { return outcome_; }
  // The failure's text when outcome() is Failed, e.g. "open .overlayfeed.lock: read-only file system".
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  Outcome outcome_ = Outcome::Failed;
  std::string error_;
};

}  // namespace of
