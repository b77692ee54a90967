/*
 * Writes the output files as whole replacements, creating the directory first and logging failures
 * so that callers carry on.
 */
#include "output/save.h"

#include "core/path_clean.h"
#include "fs/directories.h"
#include "fs/replace_file.h"
#include "log/log.h"

namespace of {

void saveContent(std::string_view kind, std::string_view filename, std::string_view content) {
  const std::string path = joinPath(kind, std::string(filename) + ".txt");
  // The directory must exist before the replacement starts; without it the write is given up here.
  if (Status s = makeDirectories(cleanSlashPath(kind)); !s) {
    log::error("Unable to create directory", {{"path", path}, {"error", s.error().message}});
    return;
  }
  ReplaceOptions options;
  options.mode = 0644;
  Status s = replaceFile(path, content, options);
  if (!s) log::error("Unable to write content", {{"error", s.error().message}});
}

void saveJSONDocument(std::string_view kind, std::string_view filename,
                      const Result<std::string>& document) {
  const std::string path = joinPath(kind, std::string(filename) + ".json");
  if (Status s = makeDirectories(cleanSlashPath(kind)); !s) {
    log::error("Unable to create directory", {{"path", path}, {"error", s.error().message}});
    return;
  }
  ReplaceOptions options;
  options.mode = 0666;
  options.access = O_RDWR;
  FileReplacement file;
  // The target is opened before the document is looked at, so when both have failed, only the file
  // error is logged.
  if (Status s = file.open(path, options); !s) {
    log::error("Unable to create file", {{"path", path}, {"error", s.error().message}});
    return;
  }
  if (!document) {
    // The file keeps its previous content.
    log::error("Unable to encode json", {{"path", path}, {"error", document.error().message}});
    return;
  }
  // Only commit puts the new content in place; the earlier returns leave the existing file as it
  // was. A failure here is logged with the same message as a failed encoding.
  if (Status s = file.commit(document.value()); !s)
    log::error("Unable to encode json", {{"path", path}, {"error", s.error().message}});
}

}  // namespace of
