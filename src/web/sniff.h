// Content sniffing: the media type of a body judged from its first 512 bytes, after the
// WHATWG MIME sniffing algorithm. Pure function, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace of::web {

// Never empty: unknown binary data is "application/octet-stream", text that holds no
// binary bytes "text/plain; charset=utf-8".
std::string sniffContentType(std::string_view data);

}  // namespace of::web
