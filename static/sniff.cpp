/*
 * Guesses a content type by comparing a file's leading bytes with known signatures.
 * sniffContentType cuts the data to the sniffing length and hands that same view to six group
 * functions in a fixed order. Each returns a type or nullptr, and the first type found wins, so
 * both the order of the groups and the order of tests within them matter. When no group answers, a
 * scan for binary bytes chooses between plain text and the generic binary type.
 */
#include "static/sniff.h"

#include <cstdint>

namespace http {
namespace {

using Bytes = std::string_view;

bool isWhitespace(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// Bytes that plain text never holds (the standard's "binary data bytes").
bool isBinaryByte(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1B) are left out, and so are bytes
  // from 0x80 up, which lets UTF-8 text pass as text.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

Bytes skipWhitespace(Bytes s) {
  size_t i = 0;
  while (i < s.size() && isWhitespace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// The standard's pattern matching: a mask byte 0xFF must match exactly,
// 0xDF ignores ASCII case, 0x00 matches anything.
bool masked(Bytes data, Bytes pattern, Bytes mask) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Only the data byte is masked, so a pattern must hold 0 wherever its mask does, and the mask
    // must be at least as long as the pattern.
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// "<TAG" in any letter case followed by a tag-terminating byte (space or ">").
bool htmlTag(Bytes data, Bytes tag) {
  // The extra byte is the terminator: data that ends right after "<B" is no match.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    // Only the data is folded to upper case, so the entries of kHtmlTags must be written in upper
    // case.
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c != static_cast<unsigned char>(tag[i])) return false;
  }
  char next = data[tag.size()];
  // The terminator keeps a short tag from claiming a longer one: "<BODY>" fails against "<B"
  // because "O" follows.
  return next == ' ' || next == '>';
}

constexpr Bytes kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                               "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                               "<B",             "<BODY", "<BR",    "<P",     "<!--"};

const char* scriptable(Bytes data) {
  Bytes text = skipWhitespace(data);
  for (Bytes tag : kHtmlTags) {
    if (htmlTag(text, tag)) return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  // Tested on the data as given, not on the trimmed text: a PDF mark counts only at byte 0.
  if (data.starts_with("%PDF-")) return "application/pdf";
  return nullptr;
}

// PostScript and byte-order marks. The masked trailing bytes of the
// standard's BOM patterns say nothing, so a file that is only a BOM counts.
const char* textMarks(Bytes data) {
  if (data.starts_with("%!PS-Adobe-")) return "application/postscript";
  if (data.starts_with("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (data.starts_with("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (data.starts_with("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  return nullptr;
}

const char* image(Bytes data) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes. As a plain C string this pattern would end at its first
  // byte, and an empty prefix matches any data.
  if (data.starts_with("\x00\x00\x01\x00"sv) || data.starts_with("\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (data.starts_with("BM")) return "image/bmp";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  if (masked(data, "RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv)) return "image/webp";
  if (data.starts_with("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (data.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  return nullptr;
}

uint32_t bigEndian32(Bytes data) {
  // Needs at least four bytes, which the caller checks. Going through unsigned char stops bytes
  // from 0x80 up from being sign-extended into the higher ones.
  return static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
}

// An ISO base media file whose "ftyp" box names an "mp4" brand, major or
// compatible.
bool isMp4(Bytes data) {
  if (data.size() < 12) return false;
  uint32_t boxSize = bigEndian32(data);
  // The whole box must lie within the sniffed bytes, which also keeps the substr calls in the loop
  // below in range.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // Skip the major brand's version; then the compatible brands, 4 bytes each.
  for (uint32_t at = 16; at < boxSize; at += 4) {
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Length in bytes of the EBML variable-size integer starting at `at`.
size_t vintLength(Bytes data, size_t at) {
  unsigned mask = 0x80;
  size_t size = 1;
  // The count of leading zero bits in the first byte sets the length: 0x84 gives 1, 0x42 gives 2,
  // and a zero byte stops at 8 or at the data's size.
  while (size < 8 && size < data.size() && (static_cast<unsigned char>(data[at]) & mask) == 0) {
    mask >>= 1;
    ++size;
  }
  return size;
}

// An EBML header whose DocType element (id 0x4282) holds "webm", possibly
// after zero padding.
bool isWebm(Bytes data) {
  if (!data.starts_with("\x1A\x45\xDF\xA3")) return false;
  for (size_t at = 4; at + 1 < data.size() && at < 38; ++at) {
    if (data[at] != '\x42' || data[at + 1] != '\x82') continue;
    at += 2;
    if (at >= data.size()) return false;
    // Steps over the element's size field to its value. With 0x42 0x82 at 4 and 5 and 0x84 at 6,
    // the value starts at 7.
    at += vintLength(data, at);
    if (at + 4 >= data.size()) return false;
    size_t text = at;
    while (text < data.size() && data[text] == '\0') ++text;
    // After a mismatch the search goes on from just past the value's first byte, still under the
    // limit of 38.
    if (data.substr(text, 4) == "webm") return true;
  }
  return false;
}

const char* audioVideo(Bytes data) {
  using namespace std::string_view_literals;
  constexpr Bytes kRiffMask = "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv;
  if (masked(data, "FORM\0\0\0\0AIFF"sv, kRiffMask)) return "audio/aiff";
  if (data.starts_with("ID3")) return "audio/mpeg";
  if (data.starts_with("OggS\0"sv)) return "application/ogg";
  if (data.starts_with("MThd\0\0\0\x06"sv)) return "audio/midi";
  if (masked(data, "RIFF\0\0\0\0AVI "sv, kRiffMask)) return "video/avi";
  if (masked(data, "RIFF\0\0\0\0WAVE"sv, kRiffMask)) return "audio/wave";
  if (isMp4(data)) return "video/mp4";
  if (isWebm(data)) return "video/webm";
  return nullptr;
}

const char* font(Bytes data) {
  using namespace std::string_view_literals;
  // This mark sits at offset 34, hence the 36 bytes, and it takes precedence over the signatures
  // at byte 0 below.
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  if (data.starts_with("\x00\x01\x00\x00"sv)) return "font/ttf";
  if (data.starts_with("OTTO")) return "font/otf";
  if (data.starts_with("ttcf")) return "font/collection";
  if (data.starts_with("wOFF")) return "font/woff";
  if (data.starts_with("wOF2")) return "font/woff2";
  return nullptr;
}

const char* archive(Bytes data) {
  using namespace std::string_view_literals;
  if (data.starts_with("\x1F\x8B\x08")) return "application/x-gzip";
  if (data.starts_with("PK\x03\x04")) return "application/zip";
  if (data.starts_with("Rar!\x1A\x07\x00"sv)) return "application/x-rar-compressed";
  if (data.starts_with("\0asm"sv)) return "application/wasm";
  return nullptr;
}

}  // namespace

std::string sniffContentType(std::string_view head) {
  Bytes data = head.substr(0, kSniffLength);
  // textMarks has to run before the binary scan: UTF-16 text often holds zero bytes, which the
  // scan would report as binary.
  for (auto rule : {scriptable, textMarks, image, audioVideo, font, archive}) {
    if (const char* type = rule(data)) return type;
  }
  for (char c : data) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  // Empty input ends here too, since no rule matches it and the scan finds no byte.
  return "text/plain; charset=utf-8";
}

}  // namespace http
