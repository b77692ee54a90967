// Label templates: text with placeholders filled from named values. "{name}" is replaced by
// the value of `name`, "{name|text}" by `text` while that value is empty or unknown, and "{{"
// and "}}" stand for literal braces. Pure; a parsed Template is immutable and may be shared
// between threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace of {

class Template {
 public:
  // A value by placeholder name; nullopt when unknown (for example a record not fetched yet).
  using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

  // Fails on a "{" without its "}", a "}" that is neither "}}" nor the end of a placeholder,
  // and a placeholder whose name is empty or holds anything but letters, digits, "_" and ".".
  // The error text says what is wrong and at which byte.
  static Result<Template> parse(std::string_view text);

  // The placeholder names in order of appearance (repeats included).
  std::vector<std::string> names() const;

  std::string render(const Lookup& lookup) const;

 private:
  struct Piece {
    bool placeholder = false;
    std::string text;      // literal text, or the placeholder's name
    std::string fallback;  // placeholders only
    bool hasFallback = false;
  };
  std::vector<Piece> pieces_;
};

}  // namespace of
