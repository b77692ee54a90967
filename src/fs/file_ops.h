// The system calls through which the file units open and write files: a seam, so that a test
// can make one of them fail in a way that no privilege bypasses. The daemon never replaces
// them. Each thread sees the real calls unless a ScopedFileOps of its own is alive.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace of {

struct FileOps {
  // As open(2) and write(2): -1 with errno set on failure.
  std::function<int(const std::string& path, int flags, mode_t mode)> open;
  std::function<ssize_t(int fd, const void* data, size_t size)> write;
};

// The calls in force on this thread.
const FileOps& fileOps();

// For tests: this thread's file units use `ops` until the scope ends. An empty member falls
// back to the real call.
class ScopedFileOps {
 public:
  explicit ScopedFileOps(FileOps ops);
  ~ScopedFileOps();
  ScopedFileOps(const ScopedFileOps&) = delete;
  ScopedFileOps& operator=(const ScopedFileOps&) = delete;

 private:
  FileOps ops_;
  const FileOps* previous_;
};

}  // namespace of
