#include "core/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "text/utf8.h"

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

// Sixteen bytes at a time through GCC's vector extension, which becomes SSE2 on x86-64 and
// NEON on ARM.
using Bytes16 = int8_t __attribute__((vector_size(16)));

// Whether any byte of `v` is one that kClass does not mark 0. As signed bytes, control
// characters and the bytes from 0x80 on are all below 0x20. Setting one bit folds two of
// the five special characters into one test: < and > are 0x3C and 0x3E, " and & are 0x22
// and 0x26.
bool anySpecial(Bytes16 v) {
  const Bytes16 hit = (v < 0x20) | (v == '\\') | ((v | 0x02) == '>') | ((v | 0x04) == '&');
  uint64_t halves[2];
  std::memcpy(halves, &hit, sizeof hit);
  return (halves[0] | halves[1]) != 0;
}

template <class T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Copies to `p` the longest start of `s` that needs no escaping and returns its length.
// Sixteen bytes at a time: a shorter rest is checked and copied as the last sixteen bytes
// of `s`, which overlap those already copied; a text of 8 to 15 bytes as its first and its
// last eight. The exact place of a byte to escape is found byte by byte.
size_t copyPlain(char* p, std::string_view s) {
  const char* in = s.data();
  const size_t n = s.size();
  size_t i = 0;
  if (n >= 16) {
    for (; i + 16 <= n; i += 16) {
      const auto v = load<Bytes16>(in + i);
      if (anySpecial(v)) break;
      std::memcpy(p + i, &v, 16);
    }
    if (i < n && i + 16 > n) {
      const auto v = load<Bytes16>(in + n - 16);
      if (!anySpecial(v)) {
        std::memcpy(p + n - 16, &v, 16);
        return n;
      }
    }
  } else if (n >= 8) {
    const uint64_t ends[2] = {load<uint64_t>(in), load<uint64_t>(in + n - 8)};
    if (!anySpecial(load<Bytes16>(reinterpret_cast<const char*>(ends)))) {
      std::memcpy(p, &ends[0], 8);
      std::memcpy(p + n - 8, &ends[1], 8);
      return n;
    }
  }
  for (; i < n && kClass.v[static_cast<unsigned char>(in[i])] == 0; ++i) p[i] = in[i];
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
  // The usual text, short and with nothing to escape, takes one check for room and one copy;
  // the rest of a text with something to escape makes room of its own, piece by piece.
  char* p = room(s.size() + 2);
  *p++ = '"';
  const size_t plain = copyPlain(p, s);
  if (plain == s.size()) {
    p[plain] = '"';
    commit(p + plain + 1);
    return;
  }
  commit(p + plain);
  escapedRest(s, plain);
}

void JsonWriter::escapedRest(std::string_view s, size_t i) {
  while (i < s.size()) {
    char* p = room(pieceRoom(s.size() - i) + 1);
    commit(escapePiece(p, s, i, std::min(s.size(), i + kPiece)));
  }
  *room(1) = '"';
  ++len_;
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
  return *reinterpret_cast<const V*>(static_cast<const char*>(rec) + f.offset);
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
          // Each element is an allocation of its own, often no longer in the cache: ask
          // for the first lines of the one after next while this one is written.
          if (i + 2 < n) {
            const char* ahead = static_cast<const char*>(f.list.at(rec, i + 2));
            for (int line = 0; ahead && line < 3; ++line) __builtin_prefetch(ahead + 64 * line);
          }
          if (Status s = record(elem, f.list.at(rec, i)); !s) return s;
          // A long list (a big followers list): once its first elements are written, make
          // room for the rest at their average size and an eighth more, unless the room
          // made ahead holds them already, so the text grows once instead of by doubling,
          // which holds the old and the new buffer at the same time.
          constexpr size_t kProbe = 64;
          if (i + 1 == kProbe && n >= 4 * kProbe) {
            const size_t rest = ((len_ - start) / kProbe + 1) * (n - kProbe);
            if (out_.size() - len_ < rest) out_.resize(len_ + rest / 8 * 9 + 256);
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
