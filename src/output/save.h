// saveContent and saveJSON: the two primitives through which every output file is written.
// Each file is replaced whole by replaceFile (fs/replace_file.h), so a reader sees the old or
// the new content, never a mix. Failures are logged, not returned. Safe to call from any
// thread for different files.
#pragma once

#include <string>
#include <string_view>

#include "core/json_writer.h"
#include "core/result.h"

namespace of {

// Writes `content` byte for byte to kind/filename.txt (file mode 0644 before the umask).
void saveContent(std::string_view kind, std::string_view filename, std::string_view content);

// Writes a prepared JSON document to kind/filename.json (file mode 0666 before the umask).
// `document` is the encoding of the data, or its failure (logged as "Unable to encode json").
void saveJSONDocument(std::string_view kind, std::string_view filename,
                      const Result<std::string>& document);

// Writes `data` as one JSON document and a newline to kind/filename.json.
template <class T>
void saveJSON(std::string_view kind, std::string_view filename, const T& data) {
  saveJSONDocument(kind, filename, encodeJsonDocument(data));
}

}  // namespace of
