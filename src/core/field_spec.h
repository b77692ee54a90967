// FieldSpec and FieldKind: the one field table of a record, shared by the JSON reader, the
// JSON writer, fieldsToMap and the "%+v" printer. Tables are built once and immutable after
// that, so they may be read from any thread.
//
// Declaring a table for a struct `Foo` (in the header that declares `Foo`, inside namespace
// `of`):
//
//   struct Foo { std::string ID; int64_t Count = 0; std::shared_ptr<const Bar> Bar; };
//   template <> const RecordTable& tableOf<Foo>();
//
// and in its .cpp file:
//
//   template <> const RecordTable& tableOf<Foo>() {
//     static const RecordTable table = makeTable<Foo>("Foo", {
//         field<&Foo::ID>("ID", "id"),
//         field<&Foo::Count>("Count", "count,omitempty"),
//         field<&Foo::Bar>("Bar", "bar"),  // needs tableOf<Bar>() declared
//     });
//     return table;
//   }
//
// The kind is deduced from the member's type:
//   std::string                                      Text
//   int64_t                                          Int64   (FieldKind::Int by passing it:
//                                                             field<&Foo::N>("N", "n", FieldKind::Int))
//   int32_t / uint64_t                               Int32 / Uint64 (read and written as JSON
//                                                    numbers; fieldsToMap refuses them)
//   bool                                             Bool
//   TimePoint                                        Time
//   std::optional<std::vector<std::string>>          TextList
//   std::optional<std::vector<std::shared_ptr<const R>>>  RecordList (R has a table)
//   std::shared_ptr<const R>                         Record   (R has a table)
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/time_point.h"

namespace of {

enum class FieldKind : uint8_t {
  Text,        // std::string
  Int64,       // int64_t, Go's int64
  Int,         // int64_t holding a machine-word integer, Go's int
  Int32,       // int32_t: readable and writable, not flattenable
  Uint64,      // uint64_t: readable and writable, not flattenable
  Bool,        // bool
  Time,        // TimePoint
  TextList,    // std::optional<std::vector<std::string>>
  RecordList,  // std::optional<std::vector<std::shared_ptr<const R>>>
  Record,      // std::shared_ptr<const R>
};

struct RecordTable;
using TableFn = const RecordTable& (*)();

// Type-erased access to a list of records inside a record `rec`.
struct ListOps {
  bool (*present)(const void* rec);
  void (*setAbsent)(void* rec);
  void (*setEmpty)(void* rec);                // present, no elements
  void* (*append)(void* rec);                 // a new default element; returns it
  size_t (*size)(const void* rec);            // 0 when absent
  const void* (*at)(const void* rec, size_t i);  // may be null for a null element
};

// Type-erased access to an optional reference to a record inside a record `rec`.
struct RefOps {
  const void* (*get)(const void* rec);  // null when absent
  void (*reset)(void* rec);             // makes it absent
  // Puts a new record in place (a copy of the current one, if any) and returns it for
  // filling. The decoder fills it right away, before anyone else can see it.
  void* (*emplace)(void* rec);
};

struct FieldSpec {
  std::string_view name;  // the field's name, e.g. "ProfileImage"
  std::string_view tag;   // the declared JSON key with options, e.g. "token_type,omitempty"
  std::string_view key;   // the part of `tag` before the first comma
  std::string quotedKey;  // `key` as the JSON writer writes it, with its colon: "\"id\":"
  bool omitEmpty = false; // the "omitempty" option: the writer leaves the field out when empty
  // The "read=<name>" option: a second member name the reader takes for this field (the
  // writer and the flattening use `key` only).
  std::string_view alsoReads;
  FieldKind kind = FieldKind::Text;
  // Scalars and text lists: the address of the value inside a record (the value's type is
  // the one listed beside its kind). Null for RecordList and Record.
  void* (*mut)(void* rec) = nullptr;
  const void* (*get)(const void* rec) = nullptr;
  // The same as a byte offset into the record, for readers of many records (the JSON
  // writer) that would otherwise make one call per field.
  size_t offset = 0;
  TableFn element = nullptr;  // RecordList and Record: the element's table
  ListOps list{};
  RefOps ref{};

  // The type's name, for messages: "string", "int64", "int", "bool", "time.Time",
  // "[]string", "[]*<record name>", "*<record name>", ...
  std::string typeName() const;
};

struct RecordTable {
  std::string_view name;  // the record's name, as messages print it
  std::vector<FieldSpec> fields;

  // The field for a JSON member name: exact key (or "read=" name) first, then the same with
  // letter case ignored; null when none matches.
  const FieldSpec* find(std::string_view member) const;
};

// The table of record type T; specialised (declared beside T, defined once) per record.
template <class T>
const RecordTable& tableOf();

namespace detail {

template <class T>
struct IsSharedConst : std::false_type {};
template <class R>
struct IsSharedConst<std::shared_ptr<const R>> : std::true_type {
  using Elem = R;
};

template <class T>
struct IsRecordList : std::false_type {};
template <class R>
struct IsRecordList<std::optional<std::vector<std::shared_ptr<const R>>>> : std::true_type {
  using Elem = R;
};

template <class M>
struct MemberTraits;
template <class C, class V>
struct MemberTraits<V C::*> {
  using Class = C;
  using Value = V;
};

void splitTag(FieldSpec& f);

// One default record of each type, to measure where its members lie.
template <class C>
const C& probeOf() {
  static const C probe{};
  return probe;
}

template <auto Member>
FieldSpec makeField(std::string_view name, std::string_view tag) {
  using Traits = MemberTraits<decltype(Member)>;
  using C = typename Traits::Class;
  using V = typename Traits::Value;
  FieldSpec f;
  f.name = name;
  f.tag = tag;
  splitTag(f);
  if constexpr (IsRecordList<V>::value) {
    using R = typename IsRecordList<V>::Elem;
    f.kind = FieldKind::RecordList;
    f.element = &tableOf<R>;
    f.list.present = [](const void* r) { return (static_cast<const C*>(r)->*Member).has_value(); };
    f.list.setAbsent = [](void* r) { (static_cast<C*>(r)->*Member).reset(); };
    f.list.setEmpty = [](void* r) { (static_cast<C*>(r)->*Member).emplace(); };
    f.list.append = [](void* r) -> void* {
      auto& l = static_cast<C*>(r)->*Member;
      if (!l) l.emplace();
      auto p = std::make_shared<R>();
      l->push_back(p);
      return p.get();
    };
    f.list.size = [](const void* r) -> size_t {
      const auto& l = static_cast<const C*>(r)->*Member;
      return l ? l->size() : 0;
    };
    f.list.at = [](const void* r, size_t i) -> const void* {
      return (*(static_cast<const C*>(r)->*Member))[i].get();
    };
  } else if constexpr (IsSharedConst<V>::value) {
    using R = typename IsSharedConst<V>::Elem;
    f.kind = FieldKind::Record;
    f.element = &tableOf<R>;
    f.ref.get = [](const void* r) -> const void* { return (static_cast<const C*>(r)->*Member).get(); };
    f.ref.reset = [](void* r) { (static_cast<C*>(r)->*Member).reset(); };
    f.ref.emplace = [](void* r) -> void* {
      auto& slot = static_cast<C*>(r)->*Member;
      auto p = slot ? std::make_shared<R>(*slot) : std::make_shared<R>();
      slot = p;
      return p.get();
    };
  } else {
    if constexpr (std::is_same_v<V, std::string>) {
      f.kind = FieldKind::Text;
    } else if constexpr (std::is_same_v<V, bool>) {
      f.kind = FieldKind::Bool;
    } else if constexpr (std::is_same_v<V, int64_t>) {
      f.kind = FieldKind::Int64;
    } else if constexpr (std::is_same_v<V, int32_t>) {
      f.kind = FieldKind::Int32;
    } else if constexpr (std::is_same_v<V, uint64_t>) {
      f.kind = FieldKind::Uint64;
    } else if constexpr (std::is_same_v<V, TimePoint>) {
      f.kind = FieldKind::Time;
    } else if constexpr (std::is_same_v<V, std::optional<std::vector<std::string>>>) {
      f.kind = FieldKind::TextList;
    } else {
      static_assert(sizeof(V) == 0, "no FieldKind for this member type");
    }
    f.mut = [](void* r) -> void* { return &(static_cast<C*>(r)->*Member); };
    f.get = [](const void* r) -> const void* { return &(static_cast<const C*>(r)->*Member); };
    const C& probe = probeOf<C>();
    f.offset = static_cast<size_t>(reinterpret_cast<const char*>(&(probe.*Member)) -
                                   reinterpret_cast<const char*>(&probe));
  }
  return f;
}

}  // namespace detail

// A field of a plain member; the kind comes from the member's type (see above).
template <auto Member>
FieldSpec field(std::string_view name, std::string_view tag) {
  return detail::makeField<Member>(name, tag);
}

// The same with the kind given; only FieldKind::Int for an int64_t member differs from the
// deduced kind.
template <auto Member>
FieldSpec field(std::string_view name, std::string_view tag, FieldKind kind) {
  FieldSpec f = detail::makeField<Member>(name, tag);
  if (kind == FieldKind::Int && f.kind == FieldKind::Int64) f.kind = FieldKind::Int;
  return f;
}

template <class T>
RecordTable makeTable(std::string_view name, std::initializer_list<FieldSpec> fields) {
  return RecordTable{name, std::vector<FieldSpec>(fields)};
}

}  // namespace of
