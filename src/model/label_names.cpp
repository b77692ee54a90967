/*
 * Decides which placeholders a label template may use and which file names it may have. Record
 * keys are looked up in the record tables, so a key added there for a user, channel or stream
 * becomes a placeholder without a change here, provided its kind is one of those accepted below.
 */
#include "model/label_names.h"

#include <algorithm>

#include "model/records.h"

namespace of {
namespace {

// A key whose value the record's files hold (fields that flatten to text).
bool isFileKey(const RecordTable& table, std::string_view key) {
  for (const FieldSpec& f : table.fields) {
    if (f.key != key) continue;
    switch (f.kind) {
      case FieldKind::Text:
      case FieldKind::Int64:
      case FieldKind::Int:
      case FieldKind::Bool:
      case FieldKind::Time:
      case FieldKind::TextList:
        return true;
      default:
        return false;
    }
  }
  return false;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool isLabelPlaceholder(std::string_view name) {
  if (std::find(kBuiltinLabels.begin(), kBuiltinLabels.end(), name) != kBuiltinLabels.end())
    return true;
  if (name == "followers.total" || name == "subscriptions.total" ||
      name == "subscriptions.points")
    return true;
  // The prefix is cut off with its dot: "channel.title" looks up "title", and a bare "user." finds
  // no key.
  if (startsWith(name, "user.")) return isFileKey(tableOf<TwitchUser>(), name.substr(5));
  if (startsWith(name, "channel.")) return isFileKey(tableOf<TwitchChannel>(), name.substr(8));
  if (startsWith(name, "stream.")) return isFileKey(tableOf<TwitchStream>(), name.substr(7));
  return false;
}

std::optional<std::string> labelFileNameProblem(std::string_view name) {
  if (name.size() > 100) return "file name longer than 100 bytes";
  if (name.find('/') != std::string_view::npos) return "file name may not hold \"/\"";
  for (char c : name) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and be
    // refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return "file name may not hold control characters";
  }
  if (name.find("..") != std::string_view::npos) return "file name may not hold \"..\"";
  if (!name.empty() && name[0] == '.') return "file name may not start with \".\"";
  // The length is tested first: for a shorter name size() - 4 would wrap around and substr would
  // throw.
  if (name.size() <= 4 || name.substr(name.size() - 4) != ".txt")
    return "file name must end in \".txt\"";
  return std::nullopt;
}

}  // namespace of
