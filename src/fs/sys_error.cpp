#include "fs/sys_error.h"

#include <cstring>

namespace of {

std::string errnoText(int err) {
  // strerrordesc_np, unlike strerror, never shares a buffer between threads.
  const char* desc = strerrordesc_np(err);
  std::string text = desc ? desc : "errno " + std::to_string(err);
  // "Input/output error" -> "input/output error", but an initialism ("RFS ...") stays.
  const bool initialism = text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z';
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !initialism)
    text[0] = static_cast<char>(text[0] + ('a' - 'A'));
  return text;
}

std::string systemError(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += errnoText(err);
  return out;
}

}  // namespace of
