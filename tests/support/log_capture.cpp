/*
 * Gathers what the logger writes into memory for test assertions. The constructor hooks in a sink,
 * which appends formatted text, and an observer, which appends whole records; the queries copy
 * either store out under the same mutex, and the free functions search such copies.
 */
#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace of::test {

LogCapture::LogCapture() {
  log::setFormat(log::Format::Plain);
  log::setSink([this](std::string_view line) {
    std::lock_guard lock(m_);
    text_ += line;
  });
  log::setObserver([this](const log::Record& r) {
    std::lock_guard lock(m_);
    records_.push_back(r);
  });
}

LogCapture::~LogCapture() {
  // Both callbacks capture `this`, so they are replaced before the members go.
  log::setSink({});
  log::setObserver({});
}

std::vector<log::Record> LogCapture::records() const {
  std::lock_guard lock(m_);
  return records_;
}

std::string LogCapture::text() const {
  std::lock_guard lock(m_);
  return text_;
}

std::vector<log::Record> LogCapture::withMessage(const std::string& message) const {
  std::vector<log::Record> out;
  // records() locks m_ and returns a copy, so this method must not hold the non-recursive mutex
  // itself.
  for (const log::Record& r : records()) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(m_);
  records_.clear();
  text_.clear();
}

std::string fieldOf(const log::Record& r, const std::string& key) {
  for (const log::Field& f : r.fields) {
    if (f.key == key) return f.value;
  }
  return "";
}

bool hasField(const log::Record& r, const std::string& key) {
  for (const log::Field& f : r.fields) {
    if (f.key == key) return true;
  }
  return false;
}

std::string onlyError(const LogCapture& logs, const std::string& message) {
  auto found = logs.withMessage(message);
  if (found.size() != 1 || found[0].level != log::Level::Error) {
    ADD_FAILURE() << "expected one error record \"" << message << "\", log:\n" << logs.text();
    return "";
  }
  return fieldOf(found[0], "error");
}

}  // namespace of::test
