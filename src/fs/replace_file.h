// Replacing a file whole: the one way the daemon writes a file (output files, the stored user,
// labels). The content goes to a temporary file beside the target, which is then renamed over
// it, so a reader sees the old or the new content and never a mix. A FileReplacement is one
// write, used by one thread; different files may be replaced from different threads at once.
// Every replacement passes `saveGate` (core/save_gate.h) from open() to its end, so a stop lets
// the writes in progress finish and begins no new one.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/save_gate.h"

namespace of {

struct ReplaceOptions {
  mode_t mode = 0644;  // a new file's permission bits, before the umask
  // fsync the content before the rename, and the directory after it.
  bool sync = false;
  // The rules of a file written in place: an existing file must open with `access` (a
  // read-only file fails) and be a regular file; and where a rename cannot be made or would
  // lose something (the directory refuses new files, the file has further hard links, or its
  // owner cannot be given to the new file) the file itself is rewritten in place. Without
  // it every write is a rename and the file is never seen cut short.
  bool mayRewriteInPlace = true;
  int access = O_WRONLY;  // O_WRONLY or O_RDWR
};

// The steps of one replacement, for callers that report the making and the writing apart.
// A symbolic link is followed (to its final target, which need not exist yet): the link stays
// and the file it leads to is replaced. An existing file keeps its permission bits exactly,
// and its owner and group where the process may set them. Failures read
// "<operation> <path as given>: <reason>". Whatever is not committed is removed.
class FileReplacement {
 public:
  FileReplacement() = default;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  // Checks the target and makes the temporary file.
  Status open(const std::string& path, const ReplaceOptions& options = {});
  // Writes the whole content and puts it in place.
  Status commit(std::string_view content);

 private:
  Status fallBackInPlace();

  ReplaceOptions options_;
  std::string target_;  // the file replaced (a symbolic link's final target)
  std::string shown_;   // the path as given, for messages
  std::string tempPath_;
  int tempFd_ = -1;
  int targetFd_ = -1;
  bool inPlace_ = false;
  // Held from open() until the temporary is gone, so that a stop waits for this write.
  std::optional<SaveGate::Pass> pass_;
};

// open and commit in one step.
Status replaceFile(const std::string& path, std::string_view content,
                   const ReplaceOptions& options = {});

// Removes what killed replacements left behind: given a file, its temporaries; given a
// directory, the temporaries of every file in it. Only for a time when no replacement runs
// there (at start, once the directory is the process's own). Returns how many were removed.
Result<size_t> removeStaleTemporaries(const std::string& path);

// The name a temporary of `fileName` starts with (".id.txt.tmp-" for "id.txt", ".user.json.tmp-"
// for ".user.json").
std::string temporaryPrefix(std::string_view fileName);

}  // namespace of
