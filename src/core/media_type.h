// The media type of a Content-Type value. Pure, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace of {

// The type before any ";" parameters, without surrounding spaces and tabs, in lower case:
// " Application/JSON; charset=utf-8" gives "application/json".
std::string mediaType(std::string_view contentType);

}  // namespace of
