/*
 * Runs fixed tests in order and returns the type of the first that fits: HTML tags, then the
 * signature table, then the embedded OpenType and MP4 checks. When none fits, a scan for control
 * bytes decides between binary and plain text. The tests keep no state and see the same shortened
 * view of the data, so their order alone settles which type wins.
 */
#include "web/sniff.h"

#include <cstdint>

namespace of::web {

namespace {

constexpr size_t kSniffLength = 512;

bool isWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

std::string_view skipWhitespace(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && isWhitespace(d[i])) ++i;
  return d.substr(i);
}

// A pattern matched under a mask: data[i] & mask[i] == pattern[i].
struct Masked {
  // One mask byte per pattern byte: matchMasked indexes both up to the pattern's length and does
  // not check the mask's own. A 0x00 mask byte accepts any data byte, provided the pattern byte
  // there is 0x00 too.
  std::string_view mask;
  std::string_view pattern;
  std::string_view type;
  bool skipLeadingWhitespace;
};

bool matchMasked(std::string_view d, const Masked& m) {
  if (m.skipLeadingWhitespace) d = skipWhitespace(d);
  if (d.size() < m.pattern.size()) return false;
  for (size_t i = 0; i < m.pattern.size(); ++i) {
    if ((uint8_t(d[i]) & uint8_t(m.mask[i])) != uint8_t(m.pattern[i])) return false;
  }
  return true;
}

// An HTML tag opening the document: case-insensitive, followed by a space or ">".
bool matchHtml(std::string_view d, std::string_view tag) {
  d = skipWhitespace(d);
  if (d.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = d[i];
    // Clearing bit 0x20 folds case: 'h' (0x68) becomes 'H' (0x48). It is done just where the tag
    // has a letter, because '1' (0x31) would turn into 0x11 and "<H1" could never match.
    if (tag[i] >= 'A' && tag[i] <= 'Z') c &= 0xDF;
    if (c != uint8_t(tag[i])) return false;
  }
  // The size check above reserved this byte. It keeps "<B" from claiming "<BODY>", which is left
  // for its own entry.
  unsigned char next = d[tag.size()];
  return next == ' ' || next == '>';
}

// ISO base media files (MP4): the "ftyp" box naming an "mp4" brand.
bool matchMp4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t boxSize = uint32_t(uint8_t(d[0])) << 24 | uint32_t(uint8_t(d[1])) << 16 |
                     uint32_t(uint8_t(d[2])) << 8 | uint32_t(uint8_t(d[3]));
  // The box must lie wholly within the sniffed bytes, which also keeps the reads in the loop in
  // range. A size of 0 passes here but gives the loop nothing to read, so the result is false.
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // Brands take four bytes each and the first three are compared, so "mp41" and "mp42" both match.
  for (size_t i = 8; i < boxSize; i += 4) {
    if (i == 12) continue;  // the minor version
    if (d.substr(i, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are control bytes that text may
// hold, so they are left out.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
    "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--",
};

using namespace std::string_view_literals;

// The sv suffix keeps embedded NUL bytes in the length, where a plain literal would be cut at the
// first one. The 'A' after \x00 is spelled \x41 because the preceding escape would otherwise take
// it as another hex digit.
const Masked kMasked[] = {
    {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8"sv, true},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, "application/pdf"sv, false},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv,
     "application/postscript"sv, false},
    {"\xFF\xFF"sv, "\xFE\xFF"sv, "text/plain; charset=utf-16be"sv, false},
    {"\xFF\xFF"sv, "\xFF\xFE"sv, "text/plain; charset=utf-16le"sv, false},
    {"\xFF\xFF\xFF"sv, "\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"sv, false},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, "image/x-icon"sv, false},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, "image/x-icon"sv, false},
    {"\xFF\xFF"sv, "BM"sv, "image/bmp"sv, false},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, "image/gif"sv, false},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, "image/gif"sv, false},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"sv, false},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv, false},
    {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, "image/jpeg"sv, false},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv,
     "audio/aiff"sv, false},
    {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"sv, false},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"sv, false},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"sv, false},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv,
     "video/avi"sv, false},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
     "audio/wave"sv, false},
    {"\xFF\xFF\xFF\xFF"sv, "\x1A\x45\xDF\xA3"sv, "video/webm"sv, false},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x01\x00\x00"sv, "font/ttf"sv, false},
    {"\xFF\xFF\xFF\xFF"sv, "OTTO"sv, "font/otf"sv, false},
    {"\xFF\xFF\xFF\xFF"sv, "ttcf"sv, "font/collection"sv, false},
    {"\xFF\xFF\xFF\xFF"sv, "wOFF"sv, "font/woff"sv, false},
    {"\xFF\xFF\xFF\xFF"sv, "wOF2"sv, "font/woff2"sv, false},
    {"\xFF\xFF\xFF"sv, "\x1F\x8B\x08"sv, "application/x-gzip"sv, false},
    {"\xFF\xFF\xFF\xFF"sv, "PK\x03\x04"sv, "application/zip"sv, false},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv,
     false},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x01\x00"sv,
     "application/x-rar-compressed"sv, false},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x61\x73\x6D"sv, "application/wasm"sv, false},
};

}  // namespace

std::string sniffContentType(std::string_view data) {
  std::string_view d = data.substr(0, kSniffLength);
  for (auto tag : kHtmlTags) {
    if (matchHtml(d, tag)) return "text/html; charset=utf-8";
  }
  for (const auto& m : kMasked) {
    if (matchMasked(d, m)) return std::string(m.type);
  }
  // The embedded OpenType font: "LP" at offset 34.
  if (d.size() >= 36 && d.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  if (matchMp4(d)) return "video/mp4";
  // Empty data gets this far too; it has no binary byte and comes out as plain text.
  for (unsigned char c : d) {
    if (isBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace of::web
