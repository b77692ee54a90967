/*
 * Builds the pieces of log and error messages that need quoting or a record's layout. A character
 * is encoded as UTF-8, escaped by the log's own quoting, and given single quotes in place of the
 * double ones.
 */
#include "core/placeholders.h"

#include <fmt/format.h>

#include "log/log.h"

namespace of {

std::string quoteChar(char32_t c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  // The double-quoted form escapes exactly as the single-quoted one does, apart from the
  // two quote characters handled above.
  std::string utf8;
  // Surrogates and values past U+10FFFF have no UTF-8 form, so they become the replacement
  // character.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    utf8 += static_cast<char>(c);
  } else if (c < 0x800) {
    utf8 += static_cast<char>(0xC0 | (c >> 6));
    utf8 += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC, for instance, splits into 4, 6 and 6 bits and gives E2 82 AC.
    utf8 += static_cast<char>(0xE0 | (c >> 12));
    utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    utf8 += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    utf8 += static_cast<char>(0xF0 | (c >> 18));
    utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    utf8 += static_cast<char>(0x80 | (c & 0x3F));
  }
  std::string quoted = log::quote(utf8);
  // Drops the first and last character, the double quotes around the escaped text.
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

std::string plusV(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out = "&{";
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

std::string pointerText(const void* p) {
  if (p == nullptr) return "<nil>";
  return fmt::format("0x{:x}", reinterpret_cast<uintptr_t>(p));
}

}  // namespace of
