// A record with one field of every kind, for the reader, writer and flattening tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/field_spec.h"

namespace of::test {

struct Inner {
  std::string Name;
  TimePoint At;
};

// After stands behind the lists and the pointer, so an expected text also shows that writing goes
// on correctly after a null.
struct Sample {
  std::string Text;
  int64_t Big = 0;
  // Has the same C++ type as Big; only the FieldKind::Int given in its table entry sets it apart.
  int64_t Word = 0;
  int32_t Small = 0;
  uint64_t Unsigned = 0;
  bool Flag = false;
  TimePoint When;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::vector<std::shared_ptr<const Inner>>> Items;
  std::shared_ptr<const Inner> One;
  std::string After;
};

// Every kind under "omitempty".
struct Sparse {
  std::string Text;
  int64_t Count = 0;
  bool Flag = false;
  // Its "omitempty" has no effect in the written JSON: even the zero time appears.
  TimePoint When;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::vector<std::shared_ptr<const Inner>>> Items;
  std::shared_ptr<const Inner> One;
};

}  // namespace of::test

namespace of {

// Stands ahead of the tables whose records hold Inner, since a specialization must be declared
// before any use that would instantiate the general template. A full specialization is not inline
// by itself; without the keyword, two sources including this header would clash at link time.
template <>
inline const RecordTable& tableOf<test::Inner>() {
  // Built on the first call and shared from then on, so the returned reference stays valid for the
  // rest of the program.
  static const RecordTable t = makeTable<test::Inner>("Inner", {
      field<&test::Inner::Name>("Name", "name"),
      field<&test::Inner::At>("At", "at"),
  });
  return t;
}

template <>
inline const RecordTable& tableOf<test::Sample>() {
  using test::Sample;
  // The order of the entries is the order of the written JSON, which the writer tests compare
  // literally.
  static const RecordTable t = makeTable<Sample>("Sample", {
      field<&Sample::Text>("Text", "text"),
      field<&Sample::Big>("Big", "big"),
      field<&Sample::Word>("Word", "word", FieldKind::Int),
      field<&Sample::Small>("Small", "small"),
      field<&Sample::Unsigned>("Unsigned", "unsigned"),
      field<&Sample::Flag>("Flag", "flag"),
      field<&Sample::When>("When", "when"),
      field<&Sample::Tags>("Tags", "tags"),
      field<&Sample::Items>("Items", "items"),
      field<&Sample::One>("One", "one"),
      field<&Sample::After>("After", "after"),
  });
  return t;
}

template <>
inline const RecordTable& tableOf<test::Sparse>() {
  using test::Sparse;
  static const RecordTable t = makeTable<Sparse>("Sparse", {
      field<&Sparse::Text>("Text", "text,omitempty"),
      field<&Sparse::Count>("Count", "count,omitempty"),
      field<&Sparse::Flag>("Flag", "flag,omitempty"),
      field<&Sparse::When>("When", "when,omitempty"),
      field<&Sparse::Tags>("Tags", "tags,omitempty"),
      field<&Sparse::Items>("Items", "items,omitempty"),
      field<&Sparse::One>("One", "one,omitempty"),
  });
  return t;
}

}  // namespace of
