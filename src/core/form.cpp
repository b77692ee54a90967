/*
 * Converts between name/value pairs and form text. Both readers cut the text at "&", split each
 * piece at its first "=" and only then decode the two halves, so an escaped "%26" or "%3D" is data
 * and not a separator. parseForm turns the first failure of parseFormPairs into an error, while
 * findFormValues repeats the same loop without building a list or reporting failures; a change to
 * the piece rules belongs in both loops.
 */
#include "core/form.h"

#include <algorithm>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "text/ascii.h"

namespace of {

namespace {

// Decodes one form piece: "+" is a space, "%XX" a byte.
Result<std::string> unescapePiece(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // A digit past the end counts as -1, so a cut-off "%4" fails just like a bad digit; "%41"
      // gives 4 * 16 + 1 = 65, "A".
      int hi = i + 1 < s.size() ? hexDigitValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string bad(s.substr(i, 3));
        return Error{"invalid URL escape \"" + bad + "\""};
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string formEscape(std::string_view text) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(text, boost::urls::unreserved_chars, opts);
}

std::string encodeForm(FormParams params) {
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += formEscape(name);
    out += '=';
    out += formEscape(value);
  }
  return out;
}

FormParams parseFormPairs(std::string_view text, std::string* firstError) {
  FormParams params;
  bool failed = false;
  auto fail = [&](std::string message) {
    if (!failed && firstError) *firstError = std::move(message);
    failed = true;
  };
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    // The npos test ends the loop: npos + 1 wraps to 0, and substr(0) would return the same text
    // forever.
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    if (piece.find(';') != std::string_view::npos) {
      fail("invalid semicolon separator in query");
      continue;
    }
    // Only the first "=" splits, so "a=b=c" gives "a" the value "b=c"; without one, the whole
    // piece is the name.
    size_t eq = piece.find('=');
    auto name = unescapePiece(piece.substr(0, eq));
    auto value = unescapePiece(eq == std::string_view::npos ? std::string_view{}
                                                            : piece.substr(eq + 1));
    if (!name.ok() || !value.ok()) {
      fail((!name.ok() ? name : value).error().message);
      continue;
    }
    params.emplace_back(std::move(name).value(), std::move(value).value());
  }
  return params;
}

Result<FormParams> parseForm(std::string_view text) {
  std::string firstError;
  FormParams params = parseFormPairs(text, &firstError);
  // An empty text can stand for "no failure" because each message passed to `fail` is non-empty.
  if (!firstError.empty()) return Error{std::move(firstError)};
  return params;
}

std::string formValue(const FormParams& params, std::string_view name) {
  for (const auto& [n, v] : params) {
    if (n == name) return v;
  }
  return {};
}

// `found` needs at least as many entries as `names`, as it is indexed without a check.
void findFormValues(std::string_view text, const std::vector<std::string_view>& names,
                    std::vector<std::optional<std::string>>& found) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    size_t eq = piece.find('=');
    auto name = unescapePiece(piece.substr(0, eq));
    if (!name.ok()) continue;
    for (size_t i = 0; i < names.size(); ++i) {
      if (found[i] || names[i] != *name) continue;
      // Decoded only after the name matched an unset entry, so large values nobody asked for are
      // not copied.
      auto value = unescapePiece(eq == std::string_view::npos ? std::string_view{}
                                                              : piece.substr(eq + 1));
      // A piece with a bad value is left out, as parseFormPairs leaves it out.
      if (value.ok()) found[i] = std::move(value).value();
      break;
    }
  }
}

}  // namespace of
