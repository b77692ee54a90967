// JSON writer: compact documents built in memory, with HTML-safe escaping; records written
// through their field tables. A JsonWriter is one document being built: not shared between
// threads. The free functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/field_spec.h"
#include "core/result.h"
#include "core/time_point.h"

namespace of {

// Appends `text` as a JSON string (quotes included): \" \\ \n \r \t, \u00XX for other
// control characters, \u003c \u003e \u0026 for < > &, \u2028 \u2029, and \ufffd for each
// byte that is not part of valid UTF-8.
void appendJsonString(std::string& out, std::string_view text);

// A low-level writer for hand-built documents. Commas and colons are placed for you:
//   JsonWriter w; w.beginObject(); w.key("a"); w.integer(1); w.endObject(); w.take() == {"a":1}
class JsonWriter {
 public:
  JsonWriter() = default;
  // Room for `reserve` bytes made at once.
  explicit JsonWriter(size_t reserve) { out_.resize(reserve); }

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  // An object member's key; the next value call writes its value.
  void key(std::string_view k);
  void string(std::string_view s);
  void integer(int64_t v);
  void uinteger(uint64_t v);
  void boolean(bool b) { value(b ? std::string_view("true") : std::string_view("false")); }
  void null() { value("null"); }
  // A number exactly as `literal` spells it; the caller vouches that it is a JSON number.
  void numberLiteral(std::string_view literal) { value(literal); }
  // RFC 3339 text; fails (writing nothing) for a year outside 0..9999.
  Status time(const TimePoint& t);
  // A record through its table (null for a null `rec`).
  Status record(const RecordTable& table, const void* rec);
  // Ends the document with one newline.
  void newline() { *room(1) = '\n'; ++len_; }

  std::string_view str() const { return {out_.data(), len_}; }
  std::string take();

 private:
  // The text is written through raw pointers into `out_`, whose size is the room made so
  // far; `len_` bytes of it are written. This spares a size check and a length update on
  // every small append.
  char* room(size_t n) {
    if (out_.size() - len_ < n) grow(n);
    return out_.data() + len_;
  }
  void grow(size_t n);
  void commit(const char* end) { len_ = static_cast<size_t>(end - out_.data()); }

  // The comma before a value that follows another, written at `p`.
  char* sep(char* p) {
    if (comma_) *p++ = ',';
    return p;
  }
  void open(char bracket) {
    char* p = sep(room(2));
    *p++ = bracket;
    commit(p);
    comma_ = false;
  }
  void close(char bracket) {
    *room(1) = bracket;
    ++len_;
    comma_ = true;
  }
  // A value whose text needs no escaping.
  void value(std::string_view text);
  // A record field's key, already escaped and followed by its colon.
  void member(std::string_view quotedKey);
  // Escapes `s` into the document, its quotes included.
  void quoted(std::string_view s);
  // The rest of `s` from `i` on and the closing quote, where something is to be escaped.
  // Kept out of line so that the usual path stays small.
  [[gnu::noinline]] void escapedRest(std::string_view s, size_t i);

  std::string out_;
  size_t len_ = 0;
  bool comma_ = false;
};

// The record as one compact JSON document, without a trailing newline.
template <class T>
Result<std::string> encodeJson(const T& value) {
  JsonWriter w;
  if (Status s = w.record(tableOf<T>(), &value); !s) return s.error();
  return w.take();
}

// The same followed by the one newline that ends a document in a file or a reply.
template <class T>
Result<std::string> encodeJsonDocument(const T& value) {
  JsonWriter w;
  if (Status s = w.record(tableOf<T>(), &value); !s) return s.error();
  w.newline();
  return w.take();
}

}  // namespace of
