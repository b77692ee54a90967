// Writing reply heads: the status line, the framing headers (length, connection), the
// sniffed content type and the date, in the order and form the server sends them.
// Pure functions: no sockets, no clock, safe from every thread.
#pragma once

#include <string>
#include <string_view>

#include "web/http.h"

namespace of::web {

// Makes `res` fit for sending as the answer to `req` (no body for HEAD or for a status
// that allows none, no stream for HEAD) and returns its head. `keepAlive` comes in as the
// request's wish and goes out as whether the connection stays open after this reply.
// `date` is the Date value used when the handler set none.
std::string replyHead(const Request& req, Response& res, bool& keepAlive, std::string_view date);

// The whole reply to a request that could not be read (400, 413, 503...): a short plain
// text, after which the connection closes.
std::string refusalReply(int status);

}  // namespace of::web
