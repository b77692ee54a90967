// The user store: ".user.json" and the users request that completes a user.
#include "twitch/user_store.h"

#include <mutex>
#include <string>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "fs/read_file.h"
#include "fs/replace_file.h"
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

std::mutex saveMutex;  // one save at a time, from making the temporary file to the rename

// Whether the first JSON value of `content` is null.
bool isNullDocument(std::string_view content) {
  size_t i = content.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && content.substr(i, 4) == "null";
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

  // The file is always replaced whole and synced, so that an interrupted or failed save never
  // leaves the only copy of the token cut short.
  ReplaceOptions options;
  options.mode = 0600;
  options.sync = true;
  options.mayRewriteInPlace = false;
  std::string_view failure;
  Error error;
  {
    FileReplacement file;
    if (Status s = file.open(path, options); !s) {
      failure = "Unable to open file";
      error = s.error();
    } else {
      std::shared_ptr<User> current = user.load();
      Result<std::string> doc =
          current ? encodeStoredUser(*current) : Result<std::string>(std::string("null\n"));
      Status s2 = doc ? file.commit(*doc) : Status(doc.error());
      if (!s2) {
        failure = "Unable to encode users data";
        error = s2.error();
      }
    }
  }  // a temporary that did not take the file's place (it holds the token) is gone here
  if (!failure.empty()) log::fatal(failure, {{"error", error.message}});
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
