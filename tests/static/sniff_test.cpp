/*
 * Checks the guess of a content type from the leading bytes of a file. One table pairs sample data
 * with the expected type, covering markup, signatures and the choice between text and binary. Two
 * further tests cover the edges: where the examined part ends, and data cut short or announcing
 * more than it holds. Helpers build MP4 headers and make binary samples readable in failure
 * messages.
 */
#include "static/sniff.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

namespace {

std::string printable(const std::string& s) {
  std::string out;
  for (char ch : s) {
    // Where char is signed, 0xFF would reach the format below as a negative int and print as
    // FFFFFFFF, cut off by the buffer, instead of FF.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      // An escape takes four characters and the terminating NUL, as in \x1B, so eight bytes are
      // enough.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

// A box-sized "ftyp" header: size, "ftyp", major brand, version, compatible brands.
std::string ftyp(const std::string& major, const std::string& compatible) {
  // The s suffix keeps the four NUL bytes of the version; as a plain literal they would end the
  // string at once and add nothing.
  std::string body = "ftyp" + major + "\0\0\0\0"s + compatible;
  // The size counts its own four bytes too. For major "mp42" and no compatible brands the body is
  // 4 + 4 + 4 = 12 bytes, so the size is 16.
  uint32_t size = static_cast<uint32_t>(body.size() + 4);
  std::string out;
  // Most significant byte first, each cast keeping the low eight bits: 16 is written as 00 00 00
  // 10.
  out += static_cast<char>(size >> 24);
  out += static_cast<char>(size >> 16);
  out += static_cast<char>(size >> 8);
  out += static_cast<char>(size);
  return out + body;
}

TEST(Sniff, Table) {
  // Other header elements stand before the DocType (0x42 0x82), so it has to be searched for and
  // not expected at a fixed offset.
  const std::string ebmlWebm = "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s;
  // Samples are std::string so that NUL bytes count as data; a literal containing one needs the s
  // suffix. Some literals are split because a hex escape takes every hex digit after it:
  // "\x10AIFF" would read the A as part of the number.
  const std::pair<std::string, const char*> cases[] = {
      // HTML and XML markers after leading white space, tags in any case.
      {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {" \t\r\n\x0C<HtMl>", "text/html; charset=utf-8"},
      {"<head ", "text/html; charset=utf-8"},
      {"<script>alert(1)</script>", "text/html; charset=utf-8"},
      {"<iframe>", "text/html; charset=utf-8"},
      {"<h1>Title</h1>", "text/html; charset=utf-8"},
      {"<div>", "text/html; charset=utf-8"},
      {"<font>", "text/html; charset=utf-8"},
      {"<table>", "text/html; charset=utf-8"},
      {"<a href=x>", "text/html; charset=utf-8"},
      {"<style>", "text/html; charset=utf-8"},
      {"<title>", "text/html; charset=utf-8"},
      {"<b>bold", "text/html; charset=utf-8"},
      {"<body>", "text/html; charset=utf-8"},
      {"<br>", "text/html; charset=utf-8"},
      {"<p>para", "text/html; charset=utf-8"},
      {"<!-- note -->", "text/html; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},      // no tag-terminating byte
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<abbr>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"  <?xml", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {" %PDF-1.7", "text/plain; charset=utf-8"},  // signatures don't skip white space
      {"%!PS-Adobe-3.0", "application/postscript"},
      // Byte-order marks.
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      // Images.
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"BM\x36\x00\x00\x00"s, "image/bmp"},
      {"GIF87a\x01\x00"s, "image/gif"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x89PNG\x0D\x0A\x1A\x0A\x00\x00\x00\x0DIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      // Audio and video.
      {"FORM\x00\x00\x00\x10" "AIFF"s, "audio/aiff"},
      {"ID3\x04\x00\x00"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"RIFF\x24\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {ftyp("isom", "isomiso2avc1mp41"), "video/mp4"},   // "mp4" among the compatible brands
      {ftyp("mp42", ""), "video/mp4"},                   // major brand
      {ftyp("qt  ", "qt  "), "application/octet-stream"},
      {ebmlWebm, "video/webm"},
      {"\x1A\x45\xDF\xA3\x42\x82\x84matroska"s, "application/octet-stream"},
      // Fonts.
      {std::string(34, 'x') + "LP" + std::string(4, '\x00'), "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00\x00\x0A"s, "font/ttf"},
      {"OTTO\x00\x0A"s, "font/otf"},
      {"ttcf\x00\x01"s, "font/collection"},
      {"wOFF\x00\x01"s, "font/woff"},
      {"wOF2\x00\x01"s, "font/woff2"},
      // Archives and WebAssembly.
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
      // Text or binary.
      {"", "text/plain; charset=utf-8"},
      {"hello, world\n", "text/plain; charset=utf-8"},
      {"caf\xC3\xA9 \x1B[0m", "text/plain; charset=utf-8"},  // ESC (0x1B) is allowed
      {"tab\tff\x0C" "cr\r", "text/plain; charset=utf-8"},
      {"text\x00more"s, "application/octet-stream"},
      {"text\x08", "application/octet-stream"},
      {"text\x0B", "application/octet-stream"},
      {"text\x0E", "application/octet-stream"},
      {"text\x1A", "application/octet-stream"},
      {"text\x1C", "application/octet-stream"},
      {"text\x1F", "application/octet-stream"},
  };
  // The sample is printed with its unprintable bytes escaped, so a failing binary case can be told
  // from the others.
  for (const auto& [data, type] : cases) EXPECT_EQ(http::sniffContentType(data), type) << printable(data);
}

// Only the first 512 bytes count: a binary byte after them doesn't.
TEST(Sniff, LooksAtFirst512BytesOnly) {
  // The appended NUL lands at offset 512, the first byte not examined, so the data still counts as
  // text.
  std::string data(512, 'a');
  EXPECT_EQ(http::sniffContentType(data + "\x00"s), "text/plain; charset=utf-8");
  // Offset 511 is the last byte examined, and one binary byte there is enough to change the
  // answer.
  data[511] = '\x01';
  EXPECT_EQ(http::sniffContentType(data), "application/octet-stream");
}

// Truncated or hostile headers must not read past the data.
TEST(Sniff, TruncatedSignaturesStayInBounds) {
  // Eleven bytes, ending exactly with the name. The cuts start at length 1 because empty data is
  // text, as the table shows.
  const std::string webm = "\x1A\x45\xDF\xA3\x42\x82\x84webm"s;
  // The DocType must be followed by more data to count; every shorter cut
  // is plain binary, never WebM.
  for (size_t n = 1; n <= webm.size(); ++n)
    EXPECT_EQ(http::sniffContentType(webm.substr(0, n)), "application/octet-stream") << n;
  // One byte after the name, twelve in all, is enough for the DocType to count.
  EXPECT_EQ(http::sniffContentType(webm + "\x80"s), "video/webm");
  // The size field says 0x1000, or 4096 bytes, while only 12 are present. The same brand with a
  // size that fits is video/mp4 in the table.
  std::string bigBox = "\x00\x00\x10\x00" "ftypmp42"s;  // a box larger than the data is no MP4
  EXPECT_EQ(http::sniffContentType(bigBox), "application/octet-stream");
  // The DocType is followed by zero bytes up to the end and no name ever comes, so the search must
  // stop with the data and settle for plain binary.
  std::string padded = "\x1A\x45\xDF\xA3\x42\x82\x80"s + std::string(40, '\x00');
  EXPECT_EQ(http::sniffContentType(padded), "application/octet-stream");
}

}  // namespace
