/*
 * Skips label writes whose text has not changed, by remembering the last text per name in
 * written_.
 */
#include "output/label_files.h"

#include "output/save.h"

namespace of {

LabelFiles::LabelFiles()
    : LabelFiles([](std::string_view name, std::string_view text) {
        // saveContent adds the ".txt" that every label name ends in.
        if (name.size() > 4 && name.substr(name.size() - 4) == ".txt") name.remove_suffix(4);
        saveContent(kLabelsDir, name, text);
      }) {}

LabelFiles::LabelFiles(Save save) : save_(std::move(save)) {}

bool LabelFiles::write(const std::string& name, std::string_view text) {
  auto it = written_.find(name);
  if (it != written_.end() && it->second == text) return false;
  // Saving comes before remembering: if save_ throws, written_ keeps its old state and the same
  // text is tried again next time.
  save_(name, text);
  if (it == written_.end()) {
    written_.emplace(name, std::string(text));
  } else {
    it->second = std::string(text);
  }
  return true;
}

}  // namespace of
