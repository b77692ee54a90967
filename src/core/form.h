// Form encoding (application/x-www-form-urlencoded) for request bodies, query strings and
// token answers. Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace of {

// Name/value pairs in the order given; a name may appear more than once.
using FormParams = std::vector<std::pair<std::string, std::string>>;

// ASCII letters, digits, "-", "_", ".", "~" stay, a space becomes "+", every other byte "%XX"
// with upper-case hex digits.
std::string formEscape(std::string_view text);

// "name=value" pairs sorted by name in byte order (equal names keep their order), joined
// with "&"; names and values escaped by formEscape.
std::string encodeForm(FormParams params);

// Reads "a=1&b=2" (a URL query or a form body) into pairs, in order: "+" is a space, "%XX" a
// byte, a pair without "=" has an empty value, empty pieces are skipped. A piece with a bad
// "%" escape or a ";" is left out; the first such failure's text goes to `firstError` when
// given (left as it was when there is none).
FormParams parseFormPairs(std::string_view text, std::string* firstError = nullptr);

// The same, failing with the first left-out piece's text when there is one.
Result<FormParams> parseForm(std::string_view text);

// The first value of `name`, or "" when absent.
std::string formValue(const FormParams& params, std::string_view name);

// The first value of each of `names` in `text`, pieces read as parseFormPairs reads them, in
// one pass that keeps nothing but those values (a large form costs no more than its own
// bytes). `found[i]` is left as it is when already set or when `names[i]` is absent.
void findFormValues(std::string_view text, const std::vector<std::string_view>& names,
                    std::vector<std::optional<std::string>>& found);

}  // namespace of
