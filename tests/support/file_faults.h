// File failures that no privilege bypasses, through the file units' system-call seam: tests
// that provoke a refused open or a failed write run alike as root and as an ordinary user.
#pragma once

#include <cerrno>
#include <string>

#include "fs/file_ops.h"

namespace of::test {

// Opens checked by the owner's permission bits as the kernel checks them for an ordinary
// user: reading needs the read bit, writing the write bit, creating a name the directory's
// write bit; refused with EACCES. Root is otherwise let through by the kernel itself.
FileOps ownerPermissionChecks();

// Every write to a file opened under a path that contains `part` (a temporary's name contains
// its file's) fails with `err`, as on a full disk.
FileOps failingWrites(std::string part, int err = ENOSPC);

}  // namespace of::test
