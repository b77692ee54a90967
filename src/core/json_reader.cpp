#include "core/json_reader.h"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cstring>

#include "text/ascii.h"
#include "text/utf8.h"
#include "log/log.h"

namespace of {

namespace {

namespace json = boost::json;

enum class ValueKind { Object, Array, String, Number, Bool, Null };

const char* kindWord(ValueKind k) {
  switch (k) {
    case ValueKind::Object: return "object";
    case ValueKind::Array: return "array";
    case ValueKind::String: return "string";
    case ValueKind::Number: return "number";
    case ValueKind::Bool: return "bool";
    case ValueKind::Null: return "null";
  }
  return "value";
}

// Reads a JSON number's literal text as a signed integer of `bits` width; refuses fractions,
// exponents and values out of range, as the integer fields demand.
bool parseSigned(std::string_view lit, int bits, int64_t& out) {
  int64_t v = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (r.ec != std::errc() || r.ptr != lit.data() + lit.size()) return false;
  if (bits == 32 && (v < INT32_MIN || v > INT32_MAX)) return false;
  out = v;
  return true;
}

bool parseUnsigned(std::string_view lit, uint64_t& out) {
  if (!lit.empty() && lit[0] == '-') {
    // "-0" is zero; anything else below zero is out of range.
    if (lit.find_first_not_of('0', 1) != std::string_view::npos || lit.size() == 1) return false;
    out = 0;
    return true;
  }
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  return r.ec == std::errc() && r.ptr == lit.data() + lit.size();
}

// Go's "%q" of one byte of the input, for syntax errors.
std::string quoteByte(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + char(c) + "'";
  static constexpr char hex[] = "0123456789abcdef";
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: return std::string("'\\x") + hex[c >> 4] + hex[c & 0xF] + "'";
  }
}

int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    int h = hexDigitValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The parser refuses a \u escape of a surrogate that is not part of a pair; these are read as
// U+FFFD. Rewrites each such escape in a copy to \ufffd (same length, so offsets stay).
// Returns false when there is none. Outside strings a backslash is a syntax error anyway, so
// escapes are recognised without tracking strings.
bool replaceLoneSurrogates(std::string_view s, std::string& fixed) {
  bool changed = false;
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const void* p = std::memchr(s.data() + i, '\\', n - i);
    if (p == nullptr) break;
    i = static_cast<const char*>(p) - s.data();
    if (i + 1 >= n) break;
    if (s[i + 1] != 'u') {
      i += 2;
      continue;
    }
    const int cp = hex4(s, i + 2);
    if (cp < 0xD800 || cp > 0xDFFF) {
      i += 2;
      continue;
    }
    if (cp <= 0xDBFF && i + 11 < n && s[i + 6] == '\\' && s[i + 7] == 'u') {
      const int lo = hex4(s, i + 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (!changed) {
      fixed.assign(s);
      changed = true;
    }
    fixed.replace(i + 2, 4, "fffd");
    i += 6;
  }
  return changed;
}

// The SAX handler: binds parser events to records through their field tables.
class Binder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // The root is a record (`table` set) or a list map (`map` set).
  Binder(const RecordTable* table, void* root, const detail::ListMapOps* map)
      : rootTable_(table), root_(root), map_(map) {}

  Status result() const {
    if (stop_) return *stop_;
    if (mismatch_) return *mismatch_;
    return {};
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    if (ignoring()) {
      ++skip_;
      return true;
    }
    value(ValueKind::Object, {});
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) { return end(); }
  bool on_array_begin(json::error_code&) {
    if (ignoring()) {
      ++skip_;
      return true;
    }
    value(ValueKind::Array, {});
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) { return end(); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (!ignoring()) buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (ignoring()) return true;
    std::string_view k = whole(s);
    std::string sanitized;
    if (!utf8::valid(k)) {
      sanitized = utf8::sanitize(k);
      k = sanitized;
    }
    Frame& f = stack_.back();
    if (f.kind == Frame::Record) {
      pending_ = f.table->find(k);
    } else {
      key_.assign(k);  // a list map
    }
    buf_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (!ignoring()) buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (ignoring()) return true;
    value(ValueKind::String, whole(s));
    buf_.clear();
    return true;
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    if (!ignoring()) buf_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, json::string_view s, json::error_code&) { return number(s); }
  bool on_uint64(uint64_t, json::string_view s, json::error_code&) { return number(s); }
  bool on_double(double, json::string_view s, json::error_code&) { return number(s); }
  bool on_bool(bool b, json::error_code&) {
    if (!ignoring()) value(ValueKind::Bool, b ? "true" : "false");
    return true;
  }
  bool on_null(json::error_code&) {
    if (!ignoring()) value(ValueKind::Null, {});
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  struct Frame {
    enum Kind { Record, RecordList, TextList, ListMap } kind;
    const RecordTable* table;  // Record: its table; RecordList: the element's table
    void* obj;                 // Record: the record; RecordList: the list's owner; TextList:
                               // the vector; ListMap: unused
    void* (*append)(void*);    // RecordList: adds an element to `obj`
    const FieldSpec* field;    // RecordList, TextList: the field (null inside a list map)
    const RecordTable* owner;  // RecordList, TextList: the record type holding the field
  };

  bool ignoring() const { return stopped_ || skip_ > 0; }

  std::string_view whole(json::string_view last) {
    if (buf_.empty()) return {last.data(), last.size()};
    buf_.append(last.data(), last.size());
    return buf_;
  }

  bool number(json::string_view s) {
    if (ignoring()) return true;
    value(ValueKind::Number, whole(s));
    buf_.clear();
    return true;
  }

  bool end() {
    if (stopped_) return true;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    stack_.pop_back();
    pending_ = nullptr;
    return true;
  }

  // Skips the value that has just begun (an object or array) when it goes nowhere.
  void skipIfOpened(ValueKind k) {
    if (k == ValueKind::Object || k == ValueKind::Array) skip_ = 1;
  }

  void noteMismatch(ValueKind k, std::string_view lit, std::string_view where,
                    const std::string& type) {
    if (!mismatch_) {
      std::string what = kindWord(k);
      if (!lit.empty() && k == ValueKind::Number) what += " " + std::string(lit);
      mismatch_ = Error{"json: cannot unmarshal " + what + " into " + std::string(where) +
                        " of type " + type};
    }
  }

  // `lit` is given for integer fields only, where the number's text says what was wrong.
  void mismatchField(ValueKind k, std::string_view lit, const RecordTable& owner,
                     const FieldSpec& f, const std::string& type) {
    noteMismatch(k, lit,
                 "Go struct field " + std::string(owner.name) + "." + std::string(f.key), type);
    skipIfOpened(k);
  }

  void stopAt(Error e) {
    stop_ = std::move(e);
    stopped_ = true;
  }

  // One value at the current place.
  void value(ValueKind k, std::string_view lit) {
    if (stack_.empty()) {
      root(k, lit);
      return;
    }
    Frame& top = stack_.back();
    switch (top.kind) {
      case Frame::Record:
        if (pending_ == nullptr) {
          skipIfOpened(k);  // an unknown member
        } else {
          const FieldSpec* f = pending_;
          pending_ = nullptr;
          member(*top.table, top.obj, *f, k, lit);
        }
        return;
      case Frame::RecordList:
        listElement(top, k, lit);
        return;
      case Frame::TextList: {
        auto& list = *static_cast<std::vector<std::string>*>(top.obj);
        if (k == ValueKind::String) {
          list.push_back(utf8::valid(lit) ? std::string(lit) : utf8::sanitize(lit));
        } else {
          list.emplace_back();  // null or a value of the wrong kind: an empty text
          if (k != ValueKind::Null) mismatchField(k, {}, *top.owner, *top.field, "string");
        }
        return;
      }
      case Frame::ListMap:
        mapMember(k, lit);
        return;
    }
  }

  void root(ValueKind k, std::string_view lit) {
    if (k == ValueKind::Null) return;  // null leaves the record as it is
    if (k != ValueKind::Object) {
      std::string type = map_ != nullptr ? "map[string][]*" + std::string(map_->element().name)
                                         : std::string(rootTable_->name);
      noteMismatch(k, {}, "Go value", type);
      skipIfOpened(k);
      return;
    }
    if (map_ != nullptr)
      stack_.push_back({Frame::ListMap, nullptr, nullptr, nullptr, nullptr, nullptr});
    else
      stack_.push_back({Frame::Record, rootTable_, root_, nullptr, nullptr, nullptr});
  }

  void mapMember(ValueKind k, std::string_view lit) {
    const detail::ListMapOps& ops = *map_;
    if (k == ValueKind::Array) {
      void* list = ops.entry(ops.map, key_);
      stack_.push_back({Frame::RecordList, &ops.element(), list, ops.append, nullptr, nullptr});
    } else if (k == ValueKind::Null) {
      ops.setNull(ops.map, key_);
    } else {
      noteMismatch(k, {}, "Go value", "[]*" + std::string(ops.element().name));
      skipIfOpened(k);
    }
  }

  void listElement(Frame& top, ValueKind k, std::string_view lit) {
    if (k == ValueKind::Null) return;  // no null element is ever stored
    if (k != ValueKind::Object) {
      std::string type(top.table->name);
      if (top.field != nullptr)
        mismatchField(k, {}, *top.owner, *top.field, type);
      else {
        noteMismatch(k, {}, "Go value", type);
        skipIfOpened(k);
      }
      return;
    }
    const RecordTable* elem = top.table;
    void* obj = top.append(top.obj);
    stack_.push_back({Frame::Record, elem, obj, nullptr, nullptr, nullptr});
  }

  template <class V>
  static V& at(const FieldSpec& f, void* rec) {
    return *static_cast<V*>(f.mut(rec));
  }

  void integer(const RecordTable& owner, void* rec, const FieldSpec& f, ValueKind k,
               std::string_view lit) {
    if (k == ValueKind::Null) return;
    if (k != ValueKind::Number) {
      mismatchField(k, lit, owner, f, f.typeName());
      return;
    }
    int64_t v;
    uint64_t u;
    switch (f.kind) {
      case FieldKind::Int64:
      case FieldKind::Int:
        if (parseSigned(lit, 64, v)) return void(at<int64_t>(f, rec) = v);
        break;
      case FieldKind::Int32:
        if (parseSigned(lit, 32, v)) return void(at<int32_t>(f, rec) = static_cast<int32_t>(v));
        break;
      case FieldKind::Uint64:
        if (parseUnsigned(lit, u)) return void(at<uint64_t>(f, rec) = u);
        break;
      default:
        break;
    }
    mismatchField(k, lit, owner, f, f.typeName());
  }

  void member(const RecordTable& owner, void* rec, const FieldSpec& f, ValueKind k,
              std::string_view lit) {
    switch (f.kind) {
      case FieldKind::Text:
        if (k == ValueKind::String)
          at<std::string>(f, rec) = utf8::valid(lit) ? std::string(lit) : utf8::sanitize(lit);
        else if (k != ValueKind::Null)
          mismatchField(k, {}, owner, f, "string");
        return;
      case FieldKind::Int64:
      case FieldKind::Int:
      case FieldKind::Int32:
      case FieldKind::Uint64:
        integer(owner, rec, f, k, lit);
        return;
      case FieldKind::Bool:
        if (k == ValueKind::Bool)
          at<bool>(f, rec) = lit == "true";
        else if (k != ValueKind::Null)
          mismatchField(k, {}, owner, f, "bool");
        return;
      case FieldKind::Time: {
        if (k == ValueKind::Null) return;
        if (k != ValueKind::String) {
          stopAt(Error{"Time.UnmarshalJSON: input is not a JSON string"});
          return;
        }
        Result<TimePoint> t = parseRfc3339(lit);
        if (!t) {
          stopAt(t.error());
          return;
        }
        at<TimePoint>(f, rec) = t.value();
        return;
      }
      case FieldKind::TextList: {
        auto& list = at<std::optional<std::vector<std::string>>>(f, rec);
        if (k == ValueKind::Null) {
          list.reset();
        } else if (k == ValueKind::Array) {
          list.emplace();
          stack_.push_back({Frame::TextList, nullptr, &*list, nullptr, &f, &owner});
        } else {
          mismatchField(k, {}, owner, f, "[]string");
        }
        return;
      }
      case FieldKind::RecordList:
        if (k == ValueKind::Null) {
          f.list.setAbsent(rec);
        } else if (k == ValueKind::Array) {
          f.list.setEmpty(rec);
          stack_.push_back({Frame::RecordList, &f.element(), rec, f.list.append, &f, &owner});
        } else {
          mismatchField(k, {}, owner, f, f.typeName());
        }
        return;
      case FieldKind::Record:
        if (k == ValueKind::Null) {
          f.ref.reset(rec);
        } else if (k == ValueKind::Object) {
          void* obj = f.ref.emplace(rec);
          stack_.push_back({Frame::Record, &f.element(), obj, nullptr, nullptr, nullptr});
        } else {
          mismatchField(k, {}, owner, f, f.typeName());
        }
        return;
    }
  }

  const RecordTable* rootTable_;
  void* root_;
  const detail::ListMapOps* map_;

  std::vector<Frame> stack_;
  const FieldSpec* pending_ = nullptr;  // the field the next value of a record goes to
  std::string key_;                     // the member name inside a list map
  std::string buf_;                     // parts of a key, string or number
  size_t skip_ = 0;                     // depth inside a value that goes nowhere
  bool stopped_ = false;                // a bad point in time: nothing more is decoded
  std::optional<Error> stop_;
  std::optional<Error> mismatch_;
};

Error syntaxError(std::string_view body, size_t at, const json::error_code& ec) {
  if (ec == json::error::too_deep) return Error{"json: exceeded max depth"};
  if (at >= body.size() || ec == json::error::incomplete)
    return Error{"unexpected end of JSON input"};
  return Error{"invalid character " + quoteByte(static_cast<unsigned char>(body[at])) +
               " at offset " + std::to_string(at)};
}

detail::DecodeOutcome run(std::string_view body, JsonMode mode, const RecordTable* table,
                          void* root, const detail::ListMapOps* map) {
  std::string fixed;
  if (replaceLoneSurrogates(body, fixed)) body = fixed;
  json::parse_options opt;
  opt.max_depth = kJsonMaxDepth;
  opt.allow_invalid_utf8 = true;  // such bytes become U+FFFD in the binder
  json::basic_parser<Binder> parser(opt, table, root, map);
  json::error_code ec;
  const size_t used = parser.write_some(false, body.data(), body.size(), ec);
  detail::DecodeOutcome out;
  if (ec) {
    out.status = syntaxError(body, used, ec);
    return out;
  }
  if (mode == JsonMode::WholeDocument && used != body.size()) {
    out.status = Error{"invalid character " +
                       quoteByte(static_cast<unsigned char>(body[used])) +
                       " after top-level value"};
    return out;
  }
  out.wellFormed = true;
  out.status = parser.handler().result();
  return out;
}

// Finds where the object at a member path begins: the parse stops there (the parser then
// reports the offset of its "{"). With an empty `path` nothing is looked for and the parse
// runs to the end of the first value.
class ObjectFinder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit ObjectFinder(std::vector<std::string_view> path)
      : path_(std::move(path)), taken_(path_.size(), false) {}
  bool found = false;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code& ec) {
    // The root object lies on the path; a member object does when its key was the next step.
    bool onPath = open_.empty() ? !path_.empty() : takeStep();
    if (onPath && open_.size() == path_.size()) {
      found = true;
      ec = json::error::exception;  // any failure stops the parse here
      return false;
    }
    open_.push_back(onPath);
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) { return leave(); }
  bool on_array_begin(json::error_code&) {
    if (!open_.empty()) takeStep();
    open_.push_back(false);
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) { return leave(); }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    const size_t depth = open_.size() - 1;
    step_ = open_.back() && depth < path_.size() && !taken_[depth] && key_ == path_[depth];
    key_.clear();
    return true;
  }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return scalar(); }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(int64_t, json::string_view, json::error_code&) { return scalar(); }
  bool on_uint64(uint64_t, json::string_view, json::error_code&) { return scalar(); }
  bool on_double(double, json::string_view, json::error_code&) { return scalar(); }
  bool on_bool(bool, json::error_code&) { return scalar(); }
  bool on_null(json::error_code&) { return scalar(); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // The value that begins follows a key naming the next step: only the first member of that
  // name counts, whatever its value.
  bool takeStep() {
    if (!step_) return false;
    step_ = false;
    taken_[open_.size() - 1] = true;
    return true;
  }
  bool scalar() {
    if (!open_.empty()) takeStep();
    return true;
  }
  bool leave() {
    open_.pop_back();
    return true;
  }

  std::vector<std::string_view> path_;
  std::vector<bool> taken_;  // per step: its member was met
  std::vector<bool> open_;   // per open container: whether it lies on the path
  std::string key_;
  bool step_ = false;        // the last key named the next step
};

}  // namespace

std::optional<std::string> jsonObjectAt(std::string_view body,
                                        std::initializer_list<std::string_view> path) {
  std::string fixed;
  if (replaceLoneSurrogates(body, fixed)) body = fixed;
  json::parse_options opt;
  opt.max_depth = kJsonMaxDepth;
  opt.allow_invalid_utf8 = true;
  json::error_code ec;
  // The whole document must be well formed before any part of it is handed on.
  {
    json::basic_parser<ObjectFinder> check(opt, std::vector<std::string_view>{});
    size_t used = check.write_some(false, body.data(), body.size(), ec);
    if (ec || used != body.size()) return std::nullopt;
  }
  json::basic_parser<ObjectFinder> find(opt, std::vector<std::string_view>(path));
  const size_t start = find.write_some(false, body.data(), body.size(), ec);
  if (!find.handler().found || start >= body.size() || body[start] != '{') return std::nullopt;
  std::string_view rest = body.substr(start);
  json::basic_parser<ObjectFinder> measure(opt, std::vector<std::string_view>{});
  size_t length = measure.write_some(false, rest.data(), rest.size(), ec);
  if (ec) return std::nullopt;
  while (length > 0 && (rest[length - 1] == ' ' || rest[length - 1] == '\t' ||
                        rest[length - 1] == '\n' || rest[length - 1] == '\r')) {
    --length;
  }
  return std::string(rest.substr(0, length));
}

namespace detail {

DecodeOutcome decodeJsonInto(std::string_view body, const RecordTable& table, void* out,
                             JsonMode mode) {
  return run(body, mode, &table, out, nullptr);
}

DecodeOutcome decodeListMapInto(std::string_view body, const ListMapOps& ops) {
  return run(body, JsonMode::WholeDocument, nullptr, nullptr, &ops);
}

}  // namespace detail

Status validateJson(std::string_view body, JsonMode mode) {
  static const RecordTable kNothing{"value", {}};
  detail::DecodeOutcome o = run(body, mode, &kNothing, nullptr, nullptr);
  if (o.wellFormed) return {};
  return o.status;
}

}  // namespace of
