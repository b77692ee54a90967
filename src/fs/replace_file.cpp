/*
 * Writes a file's new content beside it and renames it into place, or rewrites the file itself
 * where the options allow that. FileReplacement::open resolves links, checks the target and picks
 * one of the two ways; commit then writes through the descriptor that open left ready, so it must
 * follow a successful open. The descriptors and the temporary's path are the shared state: a value
 * of -1 or an empty path means there is nothing left for the destructor to clean up.
 * removeStaleTemporaries recognises leftovers by the same name pattern that open uses.
 */
#include "fs/replace_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <random>
#include <utility>

#include "fs/file_ops.h"
#include "core/path_clean.h"
#include "fs/sys_error.h"

namespace of {

namespace {

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
std::string baseOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// `path` with every symbolic link on its last element followed; the result need not exist.
Result<std::string> followLinks(const std::string& shown) {
  std::string path = shown;
  // The bound turns a cycle of links into ELOOP instead of an endless loop.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // A failed lstat also ends the walk without an error, since the target may not exist yet;
    // other problems show up when the path is opened.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0) return Error{systemError("readlink", shown, errno)};
    // readlink cuts a long target silently, so a completely filled buffer can't be told from a
    // truncated one and is refused.
    if (static_cast<size_t>(n) == sizeof buf) return Error{systemError("readlink", shown, ENAMETOOLONG)};
    std::string link(buf, static_cast<size_t>(n));
    if (link.empty()) return Error{systemError("readlink", shown, ENOENT)};
    if (link[0] == '/' || path.find('/') == std::string::npos) {
      path = std::move(link);
    } else {
      // A relative link counts from the directory holding the link: "a/b" pointing to "c" becomes
      // "a/c".
      path = path.substr(0, path.rfind('/') + 1) + link;
    }
  }
  return Error{systemError("open", shown, ELOOP)};
}

std::string randomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, so concurrent replacements need no lock here.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string s(8, 'x');
  // The - 1 leaves out the terminating NUL, so the index runs from 0 to 35.
  for (char& c : s) c = kChars[rng() % (sizeof kChars - 1)];
  return s;
}

Status writeAll(int fd, std::string_view data, std::string_view shown) {
  const FileOps& ops = fileOps();
  while (!data.empty()) {
    const ssize_t n = ops.write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{systemError("write", shown, errno)};
    }
    // A write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Makes the rename durable. A failure here is not reported: the file is whole either way,
// and some file systems refuse fsync on a directory.
void syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string temporaryPrefix(std::string_view fileName) {
  std::string prefix = fileName.substr(0, 1) == "." ? "" : ".";
  prefix += fileName;
  prefix += ".tmp-";
  return prefix;
}

// After a successful commit the path is empty and the used descriptors are -1, so this removes
// nothing. The pass is a member and is released only after this body, when the temporary is
// already gone.
FileReplacement::~FileReplacement() {
  if (tempFd_ >= 0) ::close(tempFd_);
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
  if (targetFd_ >= 0) ::close(targetFd_);
}

// Needs targetFd_ open, as commit will write through it; open calls this only for an existing file
// with mayRewriteInPlace set.
Status FileReplacement::fallBackInPlace() {
  if (tempFd_ >= 0) ::close(std::exchange(tempFd_, -1));
  if (!tempPath_.empty()) ::unlink(std::exchange(tempPath_, {}).c_str());
  inPlace_ = true;
  return {};
}

Status FileReplacement::open(const std::string& path, const ReplaceOptions& options) {
  // Taken before any file is touched, so a write held back by the gate leaves no temporary.
  if (!pass_) pass_.emplace(saveGate);
  options_ = options;
  shown_ = path;
  Result<std::string> target = followLinks(path);
  if (!target) return target.error();
  target_ = std::move(target).value();

  struct stat st {};
  bool exists = false;
  if (options_.mayRewriteInPlace) {
    // There is no O_TRUNC, so the old content stays until commit. O_NONBLOCK keeps a FIFO from
    // blocking the open before the regular-file check can refuse it.
    targetFd_ = fileOps().open(target_, options_.access | O_NONBLOCK | O_CLOEXEC, 0);
    if (targetFd_ >= 0) {
      if (::fstat(targetFd_, &st) != 0) return Error{systemError("stat", shown_, errno)};
      if (!S_ISREG(st.st_mode)) return Error{systemError("open", shown_, EINVAL)};
      exists = true;
      // A rename would cut the file off from its other names.
      if (st.st_nlink > 1) return fallBackInPlace();
    } else if (errno != ENOENT) {
      return Error{systemError("open", shown_, errno)};
    }
  } else {
    // Only a regular file hands on its mode; anything else is for the rename to refuse.
    exists = ::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  // The temporary must share the target's directory, because rename can't cross file systems. For
  // "id.txt" the prefix is ".id.txt.tmp-", followed by eight random characters.
  const std::string dir = parentDirectory(target_);
  const std::string prefix =
      (target_.find('/') == std::string::npos ? "" : dir + "/") + temporaryPrefix(baseOf(target_));
  for (int attempt = 0; attempt < 100 && tempFd_ < 0; ++attempt) {
    std::string temp = prefix + randomSuffix();
    // O_EXCL makes a name that is already taken fail with EEXIST, which leads to another suffix,
    // for at most 100 tries.
    tempFd_ = fileOps().open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options_.mode);
    if (tempFd_ >= 0) {
      tempPath_ = std::move(temp);
      break;
    }
    const int err = errno;
    if (err == EEXIST) continue;
    // Only an existing file can be rewritten in place; for a new one the refusal by the directory
    // is the final error.
    if (exists && options_.mayRewriteInPlace && (err == EACCES || err == EPERM || err == EROFS)) {
      return fallBackInPlace();
    }
    return Error{systemError("open", shown_, err)};
  }
  if (tempFd_ < 0) return Error{systemError("open", shown_, EEXIST)};
  // A new file keeps options_.mode as reduced by the umask; the steps below copy attributes from
  // an existing one.
  if (!exists) return {};

  // fchmod is not subject to the umask: the file keeps exactly the mode it had.
  if (::fchmod(tempFd_, st.st_mode & 07777) != 0) return Error{systemError("chmod", shown_, errno)};
  struct stat made {};
  if (::fstat(tempFd_, &made) != 0) return Error{systemError("stat", shown_, errno)};
  if ((made.st_uid != st.st_uid || made.st_gid != st.st_gid) &&
      ::fchown(tempFd_, st.st_uid, st.st_gid) != 0) {
    // Only a privileged process may give a file to another owner. Written in place, the file
    // keeps its owner; a replacement that must stay whole goes ahead under this process's.
    if (options_.mayRewriteInPlace) return fallBackInPlace();
  }
  if (targetFd_ >= 0) ::close(std::exchange(targetFd_, -1));
  return {};
}

Status FileReplacement::commit(std::string_view content) {
  if (inPlace_) {
    // From here until the write ends, readers can see the file empty or partly written.
    if (::ftruncate(targetFd_, 0) != 0) return Error{systemError("truncate", shown_, errno)};
    if (Status s = writeAll(targetFd_, content, shown_); !s) return s;
    if (options_.sync && ::fsync(targetFd_) != 0) return Error{systemError("sync", shown_, errno)};
    if (::close(std::exchange(targetFd_, -1)) != 0) return Error{systemError("close", shown_, errno)};
    return {};
  }
  if (Status s = writeAll(tempFd_, content, shown_); !s) return s;
  if (options_.sync && ::fsync(tempFd_) != 0) return Error{systemError("sync", shown_, errno)};
  // Set to -1 before the result is known, so the destructor can't close the number a second time.
  // Some file systems report a delayed write error only at close, hence the check before the
  // rename.
  if (::close(std::exchange(tempFd_, -1)) != 0) return Error{systemError("close", shown_, errno)};
  if (::rename(tempPath_.c_str(), target_.c_str()) != 0)
    return Error{systemError("rename", shown_, errno)};
  // The temporary name no longer exists; clearing it keeps the destructor from unlinking whatever
  // may later carry that name.
  tempPath_.clear();
  if (options_.sync) syncDirectory(parentDirectory(target_));
  return {};
}

Status replaceFile(const std::string& path, std::string_view content,
                   const ReplaceOptions& options) {
  // On an early return the destructor removes the temporary.
  FileReplacement file;
  if (Status s = file.open(path, options); !s) return s;
  return file.commit(content);
}

Result<size_t> removeStaleTemporaries(const std::string& path) {
  struct stat st {};
  const bool isDir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const std::string dir = isDir ? path : parentDirectory(path);
  // Of one file: its own prefix. Of a directory: any hidden name with a temporary's ending.
  const std::string prefix = isDir ? "" : temporaryPrefix(baseOf(path));
  auto isTemporary = [&](std::string_view name) {
    if (!isDir) return name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix;
    // In ".id.txt.tmp-ab12cd34" the ending is found at 7, and 7 + 5 is below the length 20, so it
    // matches. "..tmp-x" has it at 1, which leaves no file name before it, and is skipped.
    const size_t tmp = name.rfind(".tmp-");
    return name.size() > 1 && name[0] == '.' && tmp != std::string_view::npos && tmp > 1 &&
           tmp + 5 < name.size();
  };
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Error{systemError("open", dir, errno)};
  size_t removed = 0;
  // Only the first failure is kept and the loop goes on, so one stubborn file doesn't save the
  // others; the caller then gets that error instead of the count.
  int failure = 0;
  std::string failedName;
  while (dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (!isTemporary(name)) continue;
    const std::string full = dir + "/" + std::string(name);
    struct stat est {};
    // lstat doesn't follow links, so a symbolic link or directory with a matching name stays.
    if (::lstat(full.c_str(), &est) != 0 || !S_ISREG(est.st_mode)) continue;
    if (::unlink(full.c_str()) == 0) {
      ++removed;
    } else if (failure == 0) {
      failure = errno;
      failedName = full;
    }
  }
  ::closedir(d);
  if (failure != 0) return Error{systemError("remove", failedName, failure)};
  return removed;
}

}  // namespace of
