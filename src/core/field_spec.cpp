#include "core/field_spec.h"

#include "core/json_writer.h"

namespace of {

namespace detail {

void splitTag(FieldSpec& f) {
  size_t comma = f.tag.find(',');
  f.key = f.tag.substr(0, comma);
  // Escaped once here rather than for every record written.
  f.quotedKey.clear();
  appendJsonString(f.quotedKey, f.key);
  f.quotedKey += ':';
  f.omitEmpty = false;
  f.alsoReads = {};
  while (comma != std::string_view::npos) {
    std::string_view rest = f.tag.substr(comma + 1);
    comma = rest.find(',');
    std::string_view option = rest.substr(0, comma);
    if (option == "omitempty") f.omitEmpty = true;
    if (option.substr(0, 5) == "read=") f.alsoReads = option.substr(5);
    if (comma != std::string_view::npos) comma += f.tag.size() - rest.size();
  }
}

}  // namespace detail

std::string FieldSpec::typeName() const {
  switch (kind) {
    case FieldKind::Text: return "string";
    case FieldKind::Int64: return "int64";
    case FieldKind::Int: return "int";
    case FieldKind::Int32: return "int32";
    case FieldKind::Uint64: return "uint64";
    case FieldKind::Bool: return "bool";
    case FieldKind::Time: return "time.Time";
    case FieldKind::TextList: return "[]string";
    case FieldKind::RecordList: return "[]*" + std::string(element().name);
    case FieldKind::Record: return "*" + std::string(element().name);
  }
  return "unknown";
}

namespace {

// Case folding as JSON member matching does it: ASCII letters, plus the two non-ASCII
// letters whose simple case folding is an ASCII letter (KELVIN SIGN and LATIN SMALL LONG S).
bool equalFold(std::string_view member, std::string_view key) {
  size_t i = 0, j = 0;
  while (i < member.size() && j < key.size()) {
    unsigned char a = member[i];
    char folded;
    if (a < 0x80) {
      folded = (a >= 'A' && a <= 'Z') ? char(a + 32) : char(a);
      i += 1;
    } else if (member.substr(i, 3) == "\xE2\x84\xAA") {
      folded = 'k';
      i += 3;
    } else if (member.substr(i, 2) == "\xC5\xBF") {
      folded = 's';
      i += 2;
    } else {
      return false;  // the keys are ASCII
    }
    char b = key[j];
    if (b >= 'A' && b <= 'Z') b = char(b + 32);
    if (folded != b) return false;
    j += 1;
  }
  return i == member.size() && j == key.size();
}

}  // namespace

const FieldSpec* RecordTable::find(std::string_view member) const {
  for (const FieldSpec& f : fields)
    if (!f.key.empty() && (f.key == member || f.alsoReads == member)) return &f;
  for (const FieldSpec& f : fields)
    if (!f.key.empty() && (equalFold(member, f.key) ||
                           (!f.alsoReads.empty() && equalFold(member, f.alsoReads))))
      return &f;
  return nullptr;
}

}  // namespace of
