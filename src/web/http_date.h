// HTTP dates: IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") for writing, and the three
// forms HTTP allows for reading. Pure functions, thread-safe.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace of::web {

std::string formatHttpDate(std::time_t t);
// IMF-fixdate, the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") and the
// asctime form ("Sun Nov  6 08:49:37 1994"); nullopt for anything else.
std::optional<std::time_t> parseHttpDate(std::string_view text);

}  // namespace of::web
