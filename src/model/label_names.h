// The names of the label files: the built-in labels, the placeholders a label template may
// use, and the rule for a template's file name. Pure, thread-safe.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace of {

// The built-in labels, each written as labels/<name>.txt and usable as "{<name>}".
inline constexpr std::array<std::string_view, 15> kBuiltinLabels = {
    "session_followers", "session_subs",       "session_gifted",      "session_bits",
    "session_raids",     "latest_follower",    "latest_subscriber",   "latest_gifter",
    "latest_cheer",      "latest_raid",        "latest_redemption",   "top_cheerer_session",
    "recent_followers",  "uptime",             "live",
};

// Whether `name` may stand in a label template: a built-in label, "followers.total",
// "subscriptions.total", "subscriptions.points", or "user.", "channel." or "stream." followed
// by a key of that record's files.
bool isLabelPlaceholder(std::string_view name);

// Why `name` cannot be a label file name (it must be a plain name of at most 100 bytes, not
// starting with ".", ending in ".txt"), or nullopt when it can.
std::optional<std::string> labelFileNameProblem(std::string_view name);

}  // namespace of
