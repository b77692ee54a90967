// The user store: ".user.json" and the users request that completes a user.
#include "twitch/user_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "log/log.h"
#include "model/records.h"
#include "model/globals.h"
#include "twitch/helix.h"

namespace of {

// The stored form of a User: the identity and the token, nothing of the record slots.
struct StoredUser {
  std::string ID;
  std::string Name;
  std::string DisplayName;
  std::shared_ptr<const OAuthToken> Token;
};

template <>
const RecordTable& tableOf<OAuthToken>() {
  static const RecordTable table = makeTable<OAuthToken>(
      "Token", {
                   field<&OAuthToken::AccessToken>("AccessToken", "access_token"),
                   field<&OAuthToken::TokenType>("TokenType", "token_type,omitempty"),
                   field<&OAuthToken::RefreshToken>("RefreshToken", "refresh_token,omitempty"),
                   field<&OAuthToken::Expiry>("Expiry", "expiry"),
               });
  return table;
}

template <>
const RecordTable& tableOf<StoredUser>() {
  static const RecordTable table = makeTable<StoredUser>(
      "User", {
                  field<&StoredUser::ID>("ID", "ID"),
                  field<&StoredUser::Name>("Name", "Name"),
                  field<&StoredUser::DisplayName>("DisplayName", "DisplayName"),
                  field<&StoredUser::Token>("Token", "Token"),
              });
  return table;
}

namespace {

std::mutex saveMutex;  // one save at a time, from creating the temporary file to the rename

// "open .user.json: permission denied": the system's reason in lower case, as Go prints it.
std::string osError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return std::string(op) + " " + std::string(path) + ": " + reason;
}

Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{osError("open", path, errno)};
  std::string content;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e{osError("read", path, errno)};
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whether the first JSON value of `content` is null.
bool isNullDocument(std::string_view content) {
  size_t i = content.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && content.substr(i, 4) == "null";
}

unsigned randomTag() {
  static std::mt19937 gen{std::random_device{}()};
  return gen();  // called under saveMutex
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<std::string> encodeStoredUser(const User& u) {
  StoredUser s{u.ID, u.Name, u.DisplayName, u.Token.load()};
  return encodeJsonDocument(s);
}

Result<std::shared_ptr<User>> decodeStoredUser(std::string_view content) {
  StoredUser s;
  if (Status st = decodeJson(content, s, JsonMode::FirstValue); !st) return st.error();
  if (isNullDocument(content)) return std::shared_ptr<User>();
  auto u = std::make_shared<User>();
  u->ID = std::move(s.ID);
  u->Name = std::move(s.Name);
  u->DisplayName = std::move(s.DisplayName);
  u->Token.store(std::move(s.Token));
  return u;
}

Result<std::shared_ptr<User>> createUser(std::shared_ptr<const OAuthToken> token) {
  auto u = std::make_shared<User>();
  u->Token.store(std::move(token));
  if (Status s = getUser(*u); !s) {
    log::error("Unable to get user", {{"error", s.error().message}});
    return s.error();
  }
  auto tu = u->TwitchUser.load();
  u->ID = tu->ID;
  u->Name = tu->Login;
  u->DisplayName = tu->DisplayName;
  return u;
}

void saveUser(const std::string& path) {
  std::lock_guard lock(saveMutex);
  log::info("Save user");

  // The new content goes to a temporary file beside the old one and replaces it by a rename,
  // so that an interrupted or failed save never leaves the only copy of the token cut short.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
    temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(randomTag());
    // 0600 before the umask, as for a new ".user.json".
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) log::fatal("Unable to open file", {{"error", osError("open", temp, errno)}});

  auto fail = [&](std::string message) {
    ::close(fd);
    ::unlink(temp.c_str());
    log::fatal("Unable to encode users data", {{"error", std::move(message)}});
  };

  // An existing file keeps its permissions.
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0)
    fail(osError("chmod", temp, errno));

  std::shared_ptr<User> current = user.load();
  Result<std::string> doc =
      current ? encodeStoredUser(*current) : Result<std::string>(std::string("null\n"));
  if (!doc) fail(doc.error().message);
  if (!writeAll(fd, *doc)) fail(osError("write", temp, errno));
  if (::fsync(fd) != 0) fail(osError("sync", temp, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    log::fatal("Unable to encode users data", {{"error", osError("close", temp, err)}});
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    log::fatal("Unable to encode users data", {{"error", osError("rename", temp, err)}});
  }
  // Make the rename itself durable; a failure here leaves a whole file either way.
  int dir = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void loadUser(const std::string& path) {
  Result<std::string> content = readWholeFile(path);
  if (!content) {
    log::error("Unable to read .users.json", {{"error", content.error().message}});
    return;
  }
  Result<std::shared_ptr<User>> decoded = decodeStoredUser(*content);
  if (!decoded) {
    log::error("Unable to decode .users.json", {{"error", decoded.error().message}});
    return;
  }
  std::shared_ptr<User> u = std::move(decoded).value();
  if (!u) {
    log::warning("User not existent");
    return;
  }
  if (Status s = getUser(*u); !s) {
    log::error("Unable to get user information", {{"error", s.error().message}});
    return;
  }
  getChannel(*u);
  user.store(std::move(u));
}

}  // namespace of
