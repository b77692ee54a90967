// The message placeholders that fmt does not give: "%q" for texts and single characters,
// and "%+v" for a record ("&{Name:value ...}", references as hex identities). Pure, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace of {

// "%q" of one character: single quotes with backslash escapes ('v', '\'', '\n').
std::string quoteChar(char32_t c);

// "%+v" of a record: "&{Name:value Name2:value2}"; values are given already as text.
std::string plusV(const std::vector<std::pair<std::string, std::string>>& fields);
// A reference inside a record: "0x" and the address in lower-case hex, or "<nil>".
std::string pointerText(const void* p);

}  // namespace of
