// LabelFiles: writes labels/<name> (through saveContent, so each file is replaced whole) only
// when its text differs from the one this object wrote last. Not shared between threads: one
// task owns it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace of {

inline constexpr std::string_view kLabelsDir = "labels";

class LabelFiles {
 public:
  // `save` writes one file given its name (ending in ".txt") and text; by default
  // saveContent into kLabelsDir.
  using Save = std::function<void(std::string_view name, std::string_view text)>;
  LabelFiles();
  explicit LabelFiles(Save save);

  // Writes `name` unless this object already wrote exactly `text` to it. Returns whether
  // it wrote.
  bool write(const std::string& name, std::string_view text);

 private:
  Save save_;
  std::unordered_map<std::string, std::string> written_;
};

}  // namespace of
