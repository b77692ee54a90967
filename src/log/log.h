// The process-wide logger: every record is written whole to standard error.
// Safe to use from any thread; records from different threads never interleave.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace of::log {

enum class Level { Info, Warning, Error, Fatal };

struct Field {
  std::string key;
  std::string value;
};

struct Record {
  Level level;
  std::string message;
  std::vector<Field> fields;
};

// Writes one record at or above the minimum level (info).
void write(Level level, std::string_view message, std::vector<Field> fields = {});

inline void info(std::string_view message, std::vector<Field> fields = {}) {
  write(Level::Info, message, std::move(fields));
}
inline void warning(std::string_view message, std::vector<Field> fields = {}) {
  write(Level::Warning, message, std::move(fields));
}
inline void error(std::string_view message, std::vector<Field> fields = {}) {
  write(Level::Error, message, std::move(fields));
}
// Writes the record, then ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message, std::vector<Field> fields = {});

// The two line formats. Plain is used when standard error is not a terminal.
enum class Format { Plain, Terminal };

// Formats one record as a line (newline included). `now` is the wall clock in
// seconds since the epoch; `sinceStart` whole seconds since the process started.
std::string formatLine(Format format, const Record& record, long long nowSeconds,
                       long long sinceStart);

// Go-style double-quoted string with backslash escapes ("%q").
std::string quote(std::string_view text);
// A field value as the log writes it: bare when every byte is a letter, a digit
// or one of - . _ / @ ^ +, else quoted.
std::string quoteIfNeeded(std::string_view text);

// Test seams. The sink receives each finished line instead of standard error;
// the observer sees every record as it is written. Both may be reset with {}.
void setSink(std::function<void(std::string_view line)> sink);
void setObserver(std::function<void(const Record&)> observer);
void setFormat(Format format);

}  // namespace of::log
