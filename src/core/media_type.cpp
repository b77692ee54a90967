/*
 * Cuts the value at its first semicolon, trims spaces and tabs from both ends and lowers the ASCII
 * letters that remain.
 */
#include "core/media_type.h"

#include "text/ascii.h"

namespace of {

std::string mediaType(std::string_view contentType) {
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return asciiLowered(type);
}

}  // namespace of
