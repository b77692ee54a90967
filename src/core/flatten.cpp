/*
 * Turns a record into text by walking its field table in order, switching on each field's kind and
 * reading the value through the table's untyped getter. The kind alone decides which C++ type is
 * read, so both switches must pair kinds and types alike. fieldsToMap stops at the first keyed
 * field of a kind it refuses, while formatPlusV renders those kinds too and leaves the final
 * layout to plusV.
 */
#include "core/flatten.h"

#include <charconv>

#include "core/placeholders.h"

namespace of {

namespace {

// V must be the type the field is stored as: the pointer is cast unchecked, so a wrong pairing is
// undefined behaviour.
template <class V>
const V& valueOf(const FieldSpec& f, const void* rec) {
  return *static_cast<const V*>(f.get(rec));
}

template <class I>
std::string decimal(I v) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars can't
  // run out of room and its error code isn't read.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

Result<FieldMap> fieldsToMap(const FlattenInput& in) {
  if (!in.isReference) return Error{"Non-pointer given"};
  if (in.table == nullptr) return Error{"Non-struct given: " + std::string(in.kindName)};
  if (in.rec == nullptr) return Error{"Non-struct given: invalid"};
  FieldMap map;
  for (const FieldSpec& f : in.table->fields) {
    // Tested before the kind, so an unkeyed field of a refused kind is skipped instead of failing
    // the whole record.
    if (f.key.empty()) continue;
    std::string text;
    switch (f.kind) {
      case FieldKind::Time: text = formatText(valueOf<TimePoint>(f, in.rec)); break;
      case FieldKind::Bool: text = valueOf<bool>(f, in.rec) ? "true" : "false"; break;
      case FieldKind::Int64:
      case FieldKind::Int: text = decimal(valueOf<int64_t>(f, in.rec)); break;
      case FieldKind::Text: text = valueOf<std::string>(f, in.rec); break;
      case FieldKind::TextList: {
        const auto& list = valueOf<std::optional<std::vector<std::string>>>(f, in.rec);
        // An absent list and an empty one both store "" under the key.
        if (list) {
          for (size_t i = 0; i < list->size(); ++i) {
            if (i > 0) text += '\n';
            text += (*list)[i];
          }
        }
        break;
      }
      case FieldKind::RecordList:
        continue;  // a list of anything but texts has no text of its own
      case FieldKind::Int32:
      case FieldKind::Uint64:
      case FieldKind::Record:
        return Error{"Unhandled field type: " + f.typeName()};
    }
    map.insert_or_assign(std::string(f.key), std::move(text));
  }
  return map;
}

std::string formatPlusV(const RecordTable& table, const void* rec) {
  if (rec == nullptr) return "<nil>";
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(table.fields.size());
  for (const FieldSpec& f : table.fields) {
    std::string v;
    switch (f.kind) {
      case FieldKind::Text: v = valueOf<std::string>(f, rec); break;
      case FieldKind::Int64:
      case FieldKind::Int: v = decimal(valueOf<int64_t>(f, rec)); break;
      case FieldKind::Int32: v = decimal(valueOf<int32_t>(f, rec)); break;
      case FieldKind::Uint64: v = decimal(valueOf<uint64_t>(f, rec)); break;
      case FieldKind::Bool: v = valueOf<bool>(f, rec) ? "true" : "false"; break;
      case FieldKind::Time: v = formatText(valueOf<TimePoint>(f, rec)); break;
      case FieldKind::TextList: {
        const auto& list = valueOf<std::optional<std::vector<std::string>>>(f, rec);
        v = "[";
        if (list) {
          for (size_t i = 0; i < list->size(); ++i) {
            if (i > 0) v += ' ';
            v += (*list)[i];
          }
        }
        v += ']';
        break;
      }
      case FieldKind::RecordList: {
        v = "[";
        const size_t n = f.list.size(rec);
        for (size_t i = 0; i < n; ++i) {
          if (i > 0) v += ' ';
          // Only the element's pointer is rendered, so nested records aren't walked.
          v += pointerText(f.list.at(rec, i));
        }
        v += ']';
        break;
      }
      case FieldKind::Record: v = pointerText(f.ref.get(rec)); break;
    }
    fields.emplace_back(std::string(f.name), std::move(v));
  }
  return plusV(fields);
}

}  // namespace of
