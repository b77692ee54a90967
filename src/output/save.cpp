#include "output/save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "core/path_clean.h"
#include "log/log.h"

namespace of {

namespace {

// "permission denied": the system's text in the lower-case form of the rest of the log.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] + 32);
  return s;
}

std::string opError(std::string_view op, std::string_view path, int err) {
  return std::string(op) + " " + std::string(path) + ": " + errnoText(err);
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates `dir` and its missing parents with mode 0777 (before the umask).
Status makeDirectories(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error{opError("mkdir", dir, ENOTDIR)};
  }
  const std::string parent = parentOf(dir);
  if (parent != "." && parent != "/" && parent != dir) {
    if (Status s = makeDirectories(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0777) != 0) {
    const int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error{opError("mkdir", dir, err)};
  }
  return {};
}

bool writeAll(int fd, std::string_view data, int& err) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::string randomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string s(8, 'x');
  for (char& c : s) c = kChars[rng() % (sizeof kChars - 1)];
  return s;
}

// Replaces one file whole: the content goes to a temporary file beside it, which is then
// renamed over the target, so a reader sees the old or the new content and never a mix. An
// existing target keeps its mode (and, where allowed, its owner); a new one gets `mode`
// before the umask. Where the directory refuses new files but the target itself may be
// written, or where the target has further hard links, it is rewritten in place instead.
class FileReplacement {
 public:
  FileReplacement() = default;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement() {
    if (tempFd_ >= 0) ::close(tempFd_);
    if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
    if (targetFd_ >= 0) ::close(targetFd_);
  }

  // Checks that the target may be opened with `access` (O_WRONLY or O_RDWR), as an in-place
  // rewrite would open it, and makes the temporary file.
  Status open(const std::string& path, mode_t mode, int access) {
    target_ = path;
    shown_ = path;
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      // Keep the link: the file it leads to is the one replaced.
      char resolved[PATH_MAX];
      if (::realpath(path.c_str(), resolved) != nullptr) target_ = resolved;
    }
    targetFd_ = ::open(target_.c_str(), access | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    bool exists = false;
    if (targetFd_ >= 0) {
      if (::fstat(targetFd_, &st) != 0) return Error{opError("stat", shown_, errno)};
      if (!S_ISREG(st.st_mode)) return Error{opError("open", shown_, EINVAL)};
      exists = true;
      if (st.st_nlink > 1) {
        // A rename would cut the file off from its other names: rewrite it where it is.
        inPlace_ = true;
        return {};
      }
    } else if (errno != ENOENT) {
      return Error{opError("open", shown_, errno)};
    }

    const std::string dir = parentOf(target_);
    const std::string base = target_.substr(target_.rfind('/') + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string temp = (dir == "." && target_.find('/') == std::string::npos ? "" : dir + "/") +
                         "." + base + ".tmp-" + randomSuffix();
      tempFd_ = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (tempFd_ >= 0) {
        tempPath_ = std::move(temp);
        break;
      }
      const int err = errno;
      if (err == EEXIST) continue;
      if (exists && (err == EACCES || err == EPERM)) {
        inPlace_ = true;
        return {};
      }
      return Error{opError("open", shown_, err)};
    }
    if (tempFd_ < 0) return Error{opError("open", shown_, EEXIST)};
    if (exists) {
      // fchmod is not subject to the umask: the file keeps exactly the mode it had.
      ::fchmod(tempFd_, st.st_mode & 07777);
      if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
        // Best effort: only a privileged process may give the file back to its owner.
        if (::fchown(tempFd_, st.st_uid, st.st_gid) != 0) {
        }
      }
      ::close(targetFd_);
      targetFd_ = -1;
    }
    return {};
  }

  // Writes the whole content and puts it in place.
  Status commit(std::string_view content) {
    int err = 0;
    if (inPlace_) {
      if (::ftruncate(targetFd_, 0) != 0) return Error{opError("truncate", shown_, errno)};
      if (!writeAll(targetFd_, content, err)) return Error{opError("write", shown_, err)};
      const int fd = std::exchange(targetFd_, -1);
      if (::close(fd) != 0) return Error{opError("close", shown_, errno)};
      return {};
    }
    if (!writeAll(tempFd_, content, err)) return Error{opError("write", shown_, err)};
    const int fd = std::exchange(tempFd_, -1);
    if (::close(fd) != 0) return Error{opError("close", shown_, errno)};
    if (::rename(tempPath_.c_str(), target_.c_str()) != 0)
      return Error{opError("rename", shown_, errno)};
    tempPath_.clear();
    return {};
  }

 private:
  std::string target_;   // the file replaced (a symbolic link's destination)
  std::string shown_;    // the path as given, for messages
  std::string tempPath_;
  int tempFd_ = -1;
  int targetFd_ = -1;
  bool inPlace_ = false;
};

}  // namespace

void saveContent(std::string_view kind, std::string_view filename, std::string_view content) {
  const std::string path = joinPath(kind, std::string(filename) + ".txt");
  if (Status s = makeDirectories(cleanSlashPath(kind)); !s) {
    log::error("Unable to create directory", {{"path", path}, {"error", s.error().message}});
    return;
  }
  FileReplacement file;
  Status s = file.open(path, 0644, O_WRONLY);
  if (s) s = file.commit(content);
  if (!s) log::error("Unable to write content", {{"error", s.error().message}});
}

void saveJSONDocument(std::string_view kind, std::string_view filename,
                      const Result<std::string>& document) {
  const std::string path = joinPath(kind, std::string(filename) + ".json");
  if (Status s = makeDirectories(cleanSlashPath(kind)); !s) {
    log::error("Unable to create directory", {{"path", path}, {"error", s.error().message}});
    return;
  }
  FileReplacement file;
  if (Status s = file.open(path, 0666, O_RDWR); !s) {
    log::error("Unable to create file", {{"path", path}, {"error", s.error().message}});
    return;
  }
  if (!document) {
    // The file keeps its previous content.
    log::error("Unable to encode json", {{"path", path}, {"error", document.error().message}});
    return;
  }
  if (Status s = file.commit(document.value()); !s)
    log::error("Unable to encode json", {{"path", path}, {"error", s.error().message}});
}

}  // namespace of
