/*
 * Checks that mediaType cuts a header value at the first semicolon, trims spaces and tabs around
 * the rest and lowercases it, giving an empty type when nothing precedes the semicolon.
 */
#include "core/media_type.h"

#include <gtest/gtest.h>

namespace of {
namespace {

TEST(MediaType, TypeWithoutParametersSpacesOrCase) {
  struct Case {
    const char* value;
    const char* type;
  } cases[] = {
      {"application/json", "application/json"},
      {" Application/X-WWW-Form-Urlencoded ; charset=utf-8", "application/x-www-form-urlencoded"},
      {"\ttext/plain\t;q=1;x=y", "text/plain"},
      {"", ""},
      {";charset=utf-8", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(mediaType(c.value), c.type) << c.value;
}

}  // namespace
}  // namespace of
