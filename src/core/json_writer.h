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
  explicit JsonWriter(size_t reserve) { out_.reserve(reserve); }

  void beginObject() { sep(); out_ += '{'; comma_ = false; }
  void endObject() { out_ += '}'; comma_ = true; }
  void beginArray() { sep(); out_ += '['; comma_ = false; }
  void endArray() { out_ += ']'; comma_ = true; }
  // An object member's key; the next value call writes its value.
  void key(std::string_view k);
  void string(std::string_view s) { sep(); appendJsonString(out_, s); comma_ = true; }
  void integer(int64_t v);
  void uinteger(uint64_t v);
  void boolean(bool b) { sep(); out_ += b ? "true" : "false"; comma_ = true; }
  void null() { sep(); out_ += "null"; comma_ = true; }
  // RFC 3339 text; fails (writing nothing) for a year outside 0..9999.
  Status time(const TimePoint& t);
  // A record through its table (null for a null `rec`).
  Status record(const RecordTable& table, const void* rec);
  // Ends the document with one newline.
  void newline() { out_ += '\n'; }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void sep() {
    if (comma_) out_ += ',';
  }
  std::string out_;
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
