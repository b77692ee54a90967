/*
 * Turns log records into single lines of text and delivers them. The level helpers lead through
 * write to emit, as fatal does directly; emit formats the record, shows it to the observer and
 * passes the line to the sink or, with none set, to standard error. One Logger holds the format,
 * both hooks, the start time and the mutex, which emit and the setters take, so hooks can be
 * swapped while other threads log. Quoting keeps field values on one line.
 */
#include "log/log.h"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "text/utf8.h"

namespace of::log {
namespace {

struct Logger {
  std::mutex mutex;
  // Decided once, at construction; setFormat can override it later.
  Format format = isatty(STDERR_FILENO) ? Format::Terminal : Format::Plain;
  std::function<void(std::string_view)> sink;
  std::function<void(const Record&)> observer;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

Logger& logger() {
  // Built on first use, so a record logged during another unit's static initialisation still finds
  // a complete Logger.
  static Logger instance;
  return instance;
}

// Constructed with the first record at the latest, so "seconds since start" counts from here.
[[maybe_unused]] const bool kStarted = (logger(), true);

const char* levelName(Level level) {
  switch (level) {
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
  }
  return "info";
}

// The terminal format shows the level in upper case, cut to four letters.
const char* levelTag(Level level) {
  switch (level) {
    case Level::Info: return "INFO";
    case Level::Warning: return "WARN";
    case Level::Error: return "ERRO";
    case Level::Fatal: return "FATA";
  }
  return "INFO";
}

int levelColour(Level level) {
  switch (level) {
    case Level::Info: return 36;
    case Level::Warning: return 33;
    default: return 31;
  }
}

// Space, '"' and '=' are not bare, so a value such as "a=b" gets quotes and can't be mistaken for
// a further key.
bool isBare(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Characters outside ASCII that the quoting escapes: controls, format characters
// and the spaces other than U+0020.
bool isUnprintable(char32_t r) {
  // The last test catches the final two code points of each plane: 0x1FFFE & 0xFFFE is 0xFFFE, and
  // so is 0x1FFFF & 0xFFFE.
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || (r >= 0x600 && r <= 0x605) || r == 0x61C ||
         r == 0x6DD || r == 0x70F || r == 0x1680 || r == 0x180E ||
         (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
         (r >= 0x205F && r <= 0x206F) || r == 0x3000 || (r >= 0xE000 && r <= 0xF8FF) ||
         r == 0xFEFF || (r >= 0xFFF0 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF ||
         r == 0x110BD || (r >= 0x1D173 && r <= 0x1D17A) || (r >= 0xE0000 && r <= 0xE007F) ||
         r >= 0xF0000 || (r & 0xFFFE) == 0xFFFE;
}

std::string localTimeText(long long nowSeconds) {
  time_t t = static_cast<time_t>(nowSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  // A zero offset is written as "Z". Otherwise the sign is split off first, so that division and
  // remainder work on a positive number: -12600 seconds gives 3 hours and 210 % 60 = 30 minutes,
  // "-03:30".
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
}

std::vector<Field> sortedFields(std::vector<Field> fields) {
  // The stable sort keeps fields with equal keys in the order the caller gave them.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Field& a, const Field& b) { return a.key < b.key; });
  return fields;
}

void emit(const Record& record) {
  Logger& l = logger();
  auto now = std::chrono::system_clock::now();
  long long nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Held through formatting, both hooks and the write, which keeps lines whole. The mutex is not
  // recursive, so a sink or observer must not log or call a setter itself.
  std::lock_guard lock(l.mutex);
  long long since =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - l.start)
          .count();
  std::string line = formatLine(l.format, record, nowSeconds, since);
  // Runs before delivery, so the observer has seen even a fatal record before the process ends.
  if (l.observer) l.observer(record);
  if (l.sink) {
    l.sink(line);
    // A sink replaces standard error; the line is not written twice.
    return;
  }
  // One write call per record where the kernel allows it; loop for short writes.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // A failed write gives up on the rest of the line, so an unusable standard error can't hold
    // the caller in this loop.
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t len = utf8::decode(text, i, r);
    // A length of 0 means no character could be decoded here; the single byte is escaped, for
    // example as \xff, and decoding resumes at the next one.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Control characters without a short escape become two hex digits, such as \x1b for ESC,
        // so a quoted value can't switch terminal colours.
        if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (isUnprintable(r)) {
          // Four hex digits within the basic plane, eight beyond it.
          out += r < 0x10000 ? fmt::format("\\u{:04x}", static_cast<unsigned>(r))
                             : fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        } else {
          // Printable characters, including those outside ASCII, are copied with their original
          // bytes.
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// One byte that is not bare quotes the whole text, and so does any non-ASCII byte. Empty text
// stays empty, without quotes.
std::string quoteIfNeeded(std::string_view text) {
  for (unsigned char c : text) {
    if (!isBare(c)) return quote(text);
  }
  return std::string(text);
}

std::string formatLine(Format format, const Record& record, long long nowSeconds,
                       long long sinceStart) {
  // Sorts a copy; the record that the observer receives keeps the caller's order.
  std::vector<Field> fields = sortedFields(record.fields);
  std::string line;
  if (format == Format::Plain) {
    line = "time=" + quoteIfNeeded(localTimeText(nowSeconds));
    line += " level=";
    line += levelName(record.level);
    // An empty message drops the msg key altogether. The message "user saved" with a field id of 7
    // ends the line as msg="user saved" id=7.
    if (!record.message.empty()) line += " msg=" + quoteIfNeeded(record.message);
    for (const Field& f : fields) line += " " + f.key + "=" + quoteIfNeeded(f.value);
  } else {
    int colour = levelColour(record.level);
    std::string message = record.message;
    // The line gets its own newline below, so one at the end of the message would leave a gap and
    // break the padding. Only one is removed.
    if (!message.empty() && message.back() == '\n') message.pop_back();
    // The message is padded to 44 columns so that short ones line up their fields; longer ones are
    // not cut. After 75 seconds the counter reads [0075].
    line = fmt::format("\x1b[{}m{}\x1b[0m[{:04d}] {:<44} ", colour, levelTag(record.level),
                       sinceStart, message);
    for (const Field& f : fields) {
      line += fmt::format(" \x1b[{}m{}\x1b[0m={}", colour, f.key, quoteIfNeeded(f.value));
    }
  }
  line += '\n';
  return line;
}

void write(Level level, std::string_view message, std::vector<Field> fields) {
  emit(Record{level, std::string(message), std::move(fields)});
  // A record written with Level::Fatal ends the process here too, just as fatal does.
  if (level == Level::Fatal) std::_Exit(1);
}

void fatal(std::string_view message, std::vector<Field> fields) {
  emit(Record{Level::Fatal, std::string(message), std::move(fields)});
  // _Exit runs no destructors or exit handlers, so other threads still running don't meet
  // destroyed statics. The line is already out, since emit writes it before returning.
  std::_Exit(1);
}

void setSink(std::function<void(std::string_view)> sink) {
  // Waits for a record in progress, so once this returns the old sink is no longer being called.
  std::lock_guard lock(logger().mutex);
  logger().sink = std::move(sink);
}

void setObserver(std::function<void(const Record&)> observer) {
  std::lock_guard lock(logger().mutex);
  logger().observer = std::move(observer);
}

void setFormat(Format format) {
  std::lock_guard lock(logger().mutex);
  logger().format = format;
}

}  // namespace of::log
