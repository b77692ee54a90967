// LogCapture: collects every log record written while it lives, for assertions.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace of::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();

  std::vector<log::Record> records() const;
  // Every line as formatted in the plain key=value format.
  std::string text() const;
  // Records whose message is `message`.
  std::vector<log::Record> withMessage(const std::string& message) const;
  bool has(const std::string& message) const { return !withMessage(message).empty(); }
  void clear();

 private:
  mutable std::mutex m_;
  std::vector<log::Record> records_;
  std::string text_;
};

// The value of field `key` of a record, or "" when absent.
std::string fieldOf(const log::Record& r, const std::string& key);
bool hasField(const log::Record& r, const std::string& key);

// The "error" field of the one error record with `message`; "" (and a test failure) when
// there is not exactly one.
std::string onlyError(const LogCapture& logs, const std::string& message);

}  // namespace of::test
