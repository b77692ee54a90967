/*
 * Keeps a per-thread pointer to the file calls in force; ScopedFileOps swaps in its own set, and
 * null means the real system calls.
 */
#include "fs/file_ops.h"

#include <fcntl.h>
#include <unistd.h>

namespace of {

namespace {

const FileOps& systemOps() {
  static const FileOps ops{
      [](const std::string& path, int flags, mode_t mode) {
        return ::open(path.c_str(), flags, mode);
      },
      [](int fd, const void* data, size_t size) { return ::write(fd, data, size); },
  };
  return ops;
}

thread_local const FileOps* current = nullptr;

}  // namespace

const FileOps& fileOps() { return current ? *current : systemOps(); }

ScopedFileOps::ScopedFileOps(FileOps ops) : ops_(std::move(ops)), previous_(current) {
  if (!ops_.open) ops_.open = systemOps().open;
  if (!ops_.write) ops_.write = systemOps().write;
  // Points into this object, so nested scopes must end in reverse order.
  current = &ops_;
}

ScopedFileOps::~ScopedFileOps() { current = previous_; }

}  // namespace of
