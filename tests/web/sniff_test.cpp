/*
 * Checks the content type that is guessed from a body's leading bytes, first over a table of
 * samples, then at the edge of the window that is examined.
 */
#include "web/sniff.h"

#include <gtest/gtest.h>

namespace of::web {
namespace {

using namespace std::string_literals;

TEST(Sniff, Table) {
  struct Case {
    // Binary samples carry the s suffix so that their length counts embedded NULs; a plain literal
    // would end at its first \0 and the sample would lose its tail.
    std::string data;
    const char* want;
  } cases[] = {
      {"Hi!", "text/plain; charset=utf-8"},
      {"{\"ID\":\"1\",\"Name\":\"a\"}\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<p>para", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<pre", "text/plain; charset=utf-8"},    // "<p" must end the tag
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a..", "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"\0\0\1\0\1\0"s, "image/x-icon"},
      {"BM....", "image/bmp"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\xFE\xFF\0a"s, "text/plain; charset=utf-16be"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"wOF2....", "font/woff2"},
      {"\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"s, "video/mp4"},
      {"text with a \x01 control byte", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.data), c.want) << c.data;
}

TEST(Sniff, LooksOnlyAtTheFirst512Bytes) {
  std::string text(512, 'a');
  // The control byte sits at index 512 here, one past the window, and in the next check at index
  // 511, the last one examined.
  EXPECT_EQ(sniffContentType(text + "\x01"), "text/plain; charset=utf-8");
  EXPECT_EQ(sniffContentType(std::string(511, 'a') + "\x01"), "application/octet-stream");
}

}  // namespace
}  // namespace of::web
