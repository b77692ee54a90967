/*
 * Parsing turns the text into a list of literal and placeholder pieces in their original order,
 * and stops at the first syntax error. Rendering walks that list, copying literals and asking the
 * lookup for each placeholder, so it needs no syntax checks of its own.
 */
#include "core/template.h"

namespace of {
namespace {

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

// `offset` counts from 0, the message from 1.
Error at(std::string_view what, size_t offset) {
  return Error{std::string(what) + " at byte " + std::to_string(offset + 1)};
}

}  // namespace

Result<Template> Template::parse(std::string_view text) {
  Template t;
  std::string literal;
  auto flushLiteral = [&] {
    if (literal.empty()) return;
    t.pieces_.push_back(Piece{false, std::move(literal), {}, false});
    literal.clear();
  };
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        literal += '}';
        i += 2;
        continue;
      }
      // The brace that closes a placeholder never gets here, since the scan jumps past it: "{a}}}"
      // is the placeholder "a" and then a literal "}".
      return at("unmatched \"}\" (write \"}}\" for a brace)", i);
    }
    if (c != '{') {
      literal += c;
      ++i;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '{') {
      literal += '{';
      i += 2;
      continue;
    }
    // A placeholder: the name runs to "|" or "}", a fallback from "|" to the next "}".
    const size_t open = i;
    const size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) return at("unclosed \"{\"", open);
    std::string_view inner = text.substr(open + 1, close - open - 1);
    const size_t bar = inner.find('|');
    std::string_view name = inner.substr(0, bar);
    // In "{a {b}" the closing brace found belongs to the second "{", so the error points at the
    // first.
    if (name.find('{') != std::string_view::npos) return at("unclosed \"{\"", open);
    if (name.empty()) return at("placeholder without a name", open);
    for (char n : name) {
      if (!nameChar(n))
        return at("placeholder name may hold only letters, digits, \"_\" and \".\"", open);
    }
    // "{a|}" counts as having a fallback, an empty one.
    Piece p{true, std::string(name), {}, bar != std::string_view::npos};
    if (p.hasFallback) {
      std::string_view fallback = inner.substr(bar + 1);
      if (fallback.find('{') != std::string_view::npos) {
        return at("a fallback text may not hold \"{\"", open);
      }
      p.fallback = std::string(fallback);
    }
    // The literal gathered so far stands before this placeholder, so it must be pushed first.
    flushLiteral();
    t.pieces_.push_back(std::move(p));
    i = close + 1;
  }
  flushLiteral();
  return t;
}

std::vector<std::string> Template::names() const {
  std::vector<std::string> out;
  for (const Piece& p : pieces_) {
    if (p.placeholder) out.push_back(p.text);
  }
  return out;
}

std::string Template::render(const Lookup& lookup) const {
  std::string out;
  for (const Piece& p : pieces_) {
    if (!p.placeholder) {
      out += p.text;
      continue;
    }
    std::optional<std::string> value = lookup(p.text);
    // An empty value counts as a missing one: "{a|x}" gives "x" for both, and "{a}" gives nothing.
    if (value && !value->empty()) {
      out += *value;
    } else if (p.hasFallback) {
      out += p.fallback;
    }
  }
  return out;
}

}  // namespace of
