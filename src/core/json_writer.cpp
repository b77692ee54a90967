#include "core/json_writer.h"

#include <charconv>

#include "core/utf8.h"

namespace of {

namespace {

// 0: copied as is; 1: ASCII that is escaped; 2: first byte of a multi-byte sequence (or
// invalid), checked as UTF-8.
constexpr auto kClass = [] {
  struct Table {
    uint8_t v[256];
  } t{};
  for (int c = 0; c < 0x20; ++c) t.v[c] = 1;
  t.v[static_cast<int>('"')] = 1;
  t.v[static_cast<int>('\\')] = 1;
  t.v[static_cast<int>('<')] = 1;
  t.v[static_cast<int>('>')] = 1;
  t.v[static_cast<int>('&')] = 1;
  for (int c = 0x80; c < 0x100; ++c) t.v[c] = 2;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      // Other control characters and the HTML-special < > & as \u00XX.
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(buf, 6);
    }
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    size_t start = i;
    while (i < n && kClass.v[static_cast<unsigned char>(s[i])] == 0) ++i;
    out.append(s.data() + start, i - start);
    if (i == n) break;
    const unsigned char c = s[i];
    if (kClass.v[c] == 1) {
      appendEscapedAscii(out, c);
      ++i;
      continue;
    }
    const size_t len = utf8::sequenceLength(s, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 end a line in JavaScript.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  out += '"';
}

void JsonWriter::key(std::string_view k) {
  sep();
  appendJsonString(out_, k);
  out_ += ':';
  comma_ = false;
}

void JsonWriter::integer(int64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  comma_ = true;
}

void JsonWriter::uinteger(uint64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  comma_ = true;
}

Status JsonWriter::time(const TimePoint& t) {
  const size_t mark = out_.size();
  sep();
  out_ += '"';
  // Digits, signs and letters only: nothing to escape.
  if (!appendRfc3339(out_, t)) {
    out_.resize(mark);
    return formatRfc3339(t).error();
  }
  out_ += '"';
  comma_ = true;
  return {};
}

namespace {

template <class V>
const V& valueOf(const FieldSpec& f, const void* rec) {
  return *static_cast<const V*>(f.get(rec));
}

// Whether "omitempty" leaves the field out: empty text, zero, false, absent or empty list,
// absent reference. A point in time is never empty.
bool isEmpty(const FieldSpec& f, const void* rec) {
  switch (f.kind) {
    case FieldKind::Text: return valueOf<std::string>(f, rec).empty();
    case FieldKind::Int64:
    case FieldKind::Int: return valueOf<int64_t>(f, rec) == 0;
    case FieldKind::Int32: return valueOf<int32_t>(f, rec) == 0;
    case FieldKind::Uint64: return valueOf<uint64_t>(f, rec) == 0;
    case FieldKind::Bool: return !valueOf<bool>(f, rec);
    case FieldKind::Time: return false;
    case FieldKind::TextList: {
      const auto& l = valueOf<std::optional<std::vector<std::string>>>(f, rec);
      return !l || l->empty();
    }
    case FieldKind::RecordList: return f.list.size(rec) == 0;
    case FieldKind::Record: return f.ref.get(rec) == nullptr;
  }
  return false;
}

}  // namespace

Status JsonWriter::record(const RecordTable& table, const void* rec) {
  if (rec == nullptr) {
    null();
    return {};
  }
  beginObject();
  for (const FieldSpec& f : table.fields) {
    if (f.omitEmpty && isEmpty(f, rec)) continue;
    key(f.key);
    switch (f.kind) {
      case FieldKind::Text: string(valueOf<std::string>(f, rec)); break;
      case FieldKind::Int64:
      case FieldKind::Int: integer(valueOf<int64_t>(f, rec)); break;
      case FieldKind::Int32: integer(valueOf<int32_t>(f, rec)); break;
      case FieldKind::Uint64: uinteger(valueOf<uint64_t>(f, rec)); break;
      case FieldKind::Bool: boolean(valueOf<bool>(f, rec)); break;
      case FieldKind::Time:
        if (Status s = time(valueOf<TimePoint>(f, rec)); !s) return s;
        break;
      case FieldKind::TextList: {
        const auto& l = valueOf<std::optional<std::vector<std::string>>>(f, rec);
        if (!l) {
          null();
          break;
        }
        beginArray();
        for (const std::string& s : *l) string(s);
        endArray();
        break;
      }
      case FieldKind::RecordList: {
        if (!f.list.present(rec)) {
          null();
          break;
        }
        const RecordTable& elem = f.element();
        const size_t n = f.list.size(rec);
        beginArray();
        const size_t start = out_.size();
        for (size_t i = 0; i < n; ++i) {
          if (Status s = record(elem, f.list.at(rec, i)); !s) return s;
          // A long list (a big followers list): once its first elements are written, make
          // room for the rest at their average size, so the text grows once instead of by
          // doubling, which holds the old and the new buffer at the same time.
          constexpr size_t kProbe = 64;
          if (i + 1 == kProbe && n >= 16 * kProbe) {
            const size_t per = (out_.size() - start) / kProbe + 1;
            out_.reserve(out_.size() + per * (n - kProbe) / 8 * 9 + 256);
          }
        }
        endArray();
        break;
      }
      case FieldKind::Record:
        if (Status s = record(f.element(), f.ref.get(rec)); !s) return s;
        break;
    }
  }
  endObject();
  return {};
}

}  // namespace of
