#include "core/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cstring>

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

// At most this many bytes are written per byte of text: "\u00XX" for a control byte,
// "\ufffd" for a byte that is not UTF-8.
constexpr size_t kMaxGrowth = 6;
// Text is escaped this many bytes at a time, so that the room made for it stays small
// however long the text is.
constexpr size_t kPiece = 4096;

// Room for the escaped form of the next piece of `left` bytes of text: a UTF-8 sequence that
// starts in the piece may end up to three bytes past it.
size_t pieceRoom(size_t left) { return (std::min(left, kPiece) + 3) * kMaxGrowth; }

// Whether any of the eight bytes in `x` is one that kClass does not mark 0. Borrows in the
// subtractions start only at a byte that is itself a match, so the answer is exact. Setting
// one bit folds two of the five special characters into one test: < and > are 0x3C and
// 0x3E, " and & are 0x22 and 0x26.
bool anySpecial(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  auto each = [](unsigned char c) { return kOnes * c; };
  auto zeroBytes = [](uint64_t y) { return (y - kOnes) & ~y; };
  const uint64_t controls = (x - each(0x20)) & ~x;
  const uint64_t specials = zeroBytes(x ^ each('\\')) | zeroBytes((x | each(0x02)) ^ each('>')) |
                            zeroBytes((x | each(0x04)) ^ each('&'));
  return ((controls | specials | x) & kHigh) != 0;
}

uint64_t load8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// Copies to `p` the longest start of `s` that needs no escaping and returns its length.
// Eight bytes at a time: a short rest is checked and copied as the last eight bytes of `s`,
// which overlap those already copied.
size_t copyPlain(char* p, std::string_view s) {
  const size_t n = s.size();
  size_t i = 0;
  if (n >= 8) {
    for (; i + 8 <= n; i += 8) {
      const uint64_t x = load8(s.data() + i);
      if (anySpecial(x)) break;
      std::memcpy(p + i, &x, 8);
    }
    if (i < n && i + 8 > n) {
      const uint64_t x = load8(s.data() + n - 8);
      if (!anySpecial(x)) {
        std::memcpy(p + n - 8, &x, 8);
        return n;
      }
    }
  }
  for (; i < n && kClass.v[static_cast<unsigned char>(s[i])] == 0; ++i) p[i] = s[i];
  return i;
}

char* put(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

char* writeEscapedAscii(char* p, unsigned char c) {
  switch (c) {
    case '"': return put(p, "\\\"");
    case '\\': return put(p, "\\\\");
    case '\n': return put(p, "\\n");
    case '\r': return put(p, "\\r");
    case '\t': return put(p, "\\t");
    default: {
      // Other control characters and the HTML-special < > & as \u00XX.
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      return put(p, {esc, 6});
    }
  }
}

// Escapes s[i, stop) at p, which has room for pieceRoom(stop - i) bytes, and returns the end
// of what it wrote. A UTF-8 sequence that starts before `stop` is taken whole, so `i` may
// end past `stop`.
char* escapePiece(char* p, std::string_view s, size_t& i, size_t stop) {
  while (i < stop) {
    const size_t run = copyPlain(p, s.substr(i, stop - i));
    p += run;
    i += run;
    if (i == stop) break;
    const unsigned char c = s[i];
    if (kClass.v[c] == 1) {
      p = writeEscapedAscii(p, c);
      ++i;
      continue;
    }
    const size_t len = utf8::sequenceLength(s, i);
    if (len == 0) {
      p = put(p, "\\ufffd");
      ++i;
    } else if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 end a line in JavaScript.
      p = put(p, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
    } else {
      p = put(p, s.substr(i, len));
      i += len;
    }
  }
  return p;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  JsonWriter w;
  w.string(s);
  out += w.str();
}

void JsonWriter::grow(size_t n) {
  // Doubling keeps the number of moves of the text small; the new room is zero-filled once.
  out_.resize(std::max(len_ + n, 2 * out_.size()));
}

std::string JsonWriter::take() {
  out_.resize(len_);
  std::string text = std::move(out_);
  out_.clear();
  len_ = 0;
  comma_ = false;
  return text;
}

void JsonWriter::quoted(std::string_view s) {
  // A short text, the usual case, is written with a single check for room.
  char* p = room(pieceRoom(s.size()) + 2);
  *p++ = '"';
  size_t i = 0;
  while (true) {
    p = escapePiece(p, s, i, std::min(s.size(), i + kPiece));
    if (i >= s.size()) break;
    commit(p);
    p = room(pieceRoom(s.size() - i) + 1);
  }
  *p++ = '"';
  commit(p);
}

void JsonWriter::value(std::string_view text) {
  char* p = sep(room(text.size() + 1));
  commit(put(p, text));
  comma_ = true;
}

void JsonWriter::member(std::string_view quotedKey) {
  char* p = sep(room(quotedKey.size() + 1));
  commit(put(p, quotedKey));
  comma_ = false;
}

void JsonWriter::key(std::string_view k) {
  commit(sep(room(1)));
  quoted(k);
  *room(1) = ':';
  ++len_;
  comma_ = false;
}

void JsonWriter::string(std::string_view s) {
  commit(sep(room(1)));
  quoted(s);
  comma_ = true;
}

void JsonWriter::integer(int64_t v) {
  // Twenty characters hold every int64_t and uint64_t, sign included.
  char* p = sep(room(21));
  commit(std::to_chars(p, p + 20, v).ptr);
  comma_ = true;
}

void JsonWriter::uinteger(uint64_t v) {
  char* p = sep(room(21));
  commit(std::to_chars(p, p + 20, v).ptr);
  comma_ = true;
}

Status JsonWriter::time(const TimePoint& t) {
  char* p = sep(room(kRfc3339MaxSize + 3));
  *p++ = '"';
  // Digits, signs and letters only: nothing to escape.
  char* end = writeRfc3339(p, t);
  if (end == nullptr) return formatRfc3339(t).error();
  *end++ = '"';
  commit(end);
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
    member(f.quotedKey);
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
        const size_t start = len_;
        for (size_t i = 0; i < n; ++i) {
          if (Status s = record(elem, f.list.at(rec, i)); !s) return s;
          // A long list (a big followers list): once its first elements are written, make
          // room for the rest at their average size, so the text grows once instead of by
          // doubling, which holds the old and the new buffer at the same time.
          constexpr size_t kProbe = 64;
          if (i + 1 == kProbe && n >= 4 * kProbe) {
            const size_t per = (len_ - start) / kProbe + 1;
            room(per * (n - kProbe) / 8 * 9 + 256);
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
