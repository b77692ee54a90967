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

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/field_spec.h"
#include "core/result.h"

namespace of {

enum class JsonMode {
  FirstValue,     // only the first JSON value is read; anything after it is ignored
  WholeDocument,  // nothing but white space may follow the value
};

// Nesting deeper than this fails as malformed (keeps the parser's recursion bounded).
inline constexpr size_t kJsonMaxDepth = 10000;

namespace detail {
struct DecodeOutcome {
  bool wellFormed = false;  // false: the body is not one JSON value; the record is to be dropped
  Status status;
};
// Decodes into the record at `out`, described by `table`. When the body is malformed the
// record may hold part of it: decodeJson keeps a copy for that reason.
DecodeOutcome decodeJsonInto(std::string_view body, const RecordTable& table, void* out,
                             JsonMode mode);

// A map from member name to a list of records, reached through these operations.
struct ListMapOps {
  void* map;
  TableFn element;
  void* (*entry)(void* map, std::string_view key);  // a present, empty list under `key`
  void (*setNull)(void* map, std::string_view key); // an absent list under `key`
  void* (*append)(void* list);                      // a new element at the end of `list`
};
DecodeOutcome decodeListMapInto(std::string_view body, const ListMapOps& ops);
}  // namespace detail

// Decodes `body` into `out`. A malformed body leaves `out` as it was; a JSON null document
// leaves it unchanged and succeeds.
template <class T>
Status decodeJson(std::string_view body, T& out, JsonMode mode) {
  T work = out;
  detail::DecodeOutcome o = detail::decodeJsonInto(body, tableOf<T>(), &work, mode);
  if (o.wellFormed) out = std::move(work);
  return o.status;
}

// An object whose every member is a list of records of type T or null (an absent list).
// A JSON null document gives an empty map. The whole body must be that one value.
template <class T>
using ListMap = std::map<std::string, std::optional<std::vector<std::shared_ptr<const T>>>>;

template <class T>
Result<ListMap<T>> decodeListMap(std::string_view body) {
  using List = typename ListMap<T>::mapped_type;
  ListMap<T> map;
  detail::ListMapOps ops{
      &map,
      &tableOf<T>,
      [](void* m, std::string_view key) -> void* {
        auto& slot = (*static_cast<ListMap<T>*>(m))[std::string(key)];
        slot.emplace();
        return &slot;
      },
      [](void* m, std::string_view key) {
        (*static_cast<ListMap<T>*>(m))[std::string(key)].reset();
      },
      [](void* l) -> void* {
        auto p = std::make_shared<T>();
        static_cast<List*>(l)->value().push_back(p);
        return p.get();
      },
  };
  detail::DecodeOutcome o = detail::decodeListMapInto(body, ops);
  if (!o.status) return o.status.error();
  return map;
}

// Checks only that `body` holds one well-formed JSON value (by `mode`).
Status validateJson(std::string_view body, JsonMode mode);

// The text of the object reached through the member names `path` from the root object of
// `body` (the first member of a name, exactly matched), for handing a part of a document on
// whole; nullopt when the body is malformed or no object is there. Lone surrogate escapes in
// it read as \ufffd.
std::optional<std::string> jsonObjectAt(std::string_view body,
                                        std::initializer_list<std::string_view> path);

}  // namespace of
