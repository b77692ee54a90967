// JSON reader: binds a JSON document to a record through its field table. Pure functions,
// safe to call from any thread (each call has its own state).
//
// Rules: the document must be well-formed, else nothing is decoded; members match fields by
// key, exactly first, then with letter case ignored; unknown members are skipped; null leaves
// scalars unchanged and makes lists and references absent; a value of the wrong kind leaves its
// field unchanged and the decode goes on, failing at the end with the first such mismatch; a
// point in time that is not RFC 3339 text stops the decode at that member (what came before
// stays); invalid UTF-8 and lone surrogate escapes are read as U+FFFD; a null element of a list
// of records is skipped.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/field_spec.h"
#include "core/result.h"

namespace of {

struct TwitchUser;

enum class JsonMode {
  FirstValue,     // only the first JSON value is read; anything after it is ignored
  WholeDocument,  // nothing but white space may follow the value
};

// Nesting deeper than this fails as malformed (keeps the parser's recursion bounded).
inline constexpr size_t kJsonMaxDepth = 10000;

// Decodes `body` into the record at `out` described by `table`. A JSON null document leaves
// the record unchanged and succeeds.
Status decodeJsonInto(std::string_view body, const RecordTable& table, void* out, JsonMode mode);

template <class T>
Status decodeJson(std::string_view body, T& out, JsonMode mode) {
  return decodeJsonInto(body, tableOf<T>(), &out, mode);
}

// The users request's document: an object whose every member is a list of users or null
// (null gives an absent list). A JSON null document gives an empty map. Whole document.
using UsersMap =
    std::map<std::string, std::optional<std::vector<std::shared_ptr<const TwitchUser>>>>;
Result<UsersMap> decodeUsersMap(std::string_view body);

// Checks only that `body` holds one well-formed JSON value (by `mode`).
Status validateJson(std::string_view body, JsonMode mode);

}  // namespace of
