// The standard reason phrases of HTTP statuses, for the server's replies and the client's
// error texts. Pure.
#pragma once

#include <string_view>

namespace of {

// "Bad Request" for 400, "Temporary Redirect" for 307; "" for a status without one.
std::string_view httpStatusText(int status);

}  // namespace of
