// fieldsToMap: a record flattened to one text per JSON key, for the output files; and the
// "%+v" one-line form of a record for log messages. Pure, thread-safe.
#pragma once

#include <string>
#include <unordered_map>

#include "core/field_spec.h"
#include "core/result.h"

namespace of {

using FieldMap = std::unordered_map<std::string, std::string>;

// What fieldsToMap is given: a reference to a record (`rec`, possibly absent) with its table,
// or something that is no reference at all (`isReference` false) or that leads to something
// other than a record (`table` null, `kindName` naming it).
struct FlattenInput {
  bool isReference = true;
  const RecordTable* table = nullptr;
  const void* rec = nullptr;
  std::string_view kindName = "invalid";
};

// Fails with "Non-pointer given", "Non-struct given: %s" ("invalid" for an absent reference)
// or "Unhandled field type: %s"; fields with an empty key and lists of non-text elements are
// skipped.
Result<FieldMap> fieldsToMap(const FlattenInput& in);

// The usual call: a (possibly null) pointer to a record that has a table.
template <class T>
Result<FieldMap> fieldsToMap(const T* rec) {
  return fieldsToMap(FlattenInput{true, &tableOf<T>(), rec, "invalid"});
}

// "&{ID:1 Login:abc ViewCount:3}": texts raw, integers decimal, booleans, points in time in
// their text form, lists "[a b]", references as "0x..." identities or "<nil>". A null
// record gives "<nil>".
std::string formatPlusV(const RecordTable& table, const void* rec);

template <class T>
std::string formatPlusV(const T* rec) {
  return formatPlusV(tableOf<T>(), rec);
}

}  // namespace of
