#include "zip/archive.h"

#include <libdeflate.h>
#include <time.h>

#include <algorithm>
#include <limits>

#include "text/utf8.h"

namespace zip {
namespace {

// Record signatures and fixed sizes (APPNOTE.TXT 6.3, sections 4.3.7 to 4.3.16).
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kDescriptorSignature = 0x08074b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr size_t kLocalFixed = 30;
constexpr size_t kCentralFixed = 46;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kEndSize = 22;

// A 32-bit field holding this value says "see the Zip64 extra field".
constexpr uint64_t kMax32 = 0xFFFFFFFF;
constexpr uint64_t kMax16 = 0xFFFF;

constexpr uint16_t kFlagDescriptor = 1 << 3;
constexpr uint16_t kFlagUtf8 = 1 << 11;
constexpr uint16_t kVersionPlain = 20;  // 2.0: data descriptors
constexpr uint16_t kVersionZip64 = 45;  // 4.5: Zip64
// Made by version 4.5 on a Unix host, so the external attributes hold a mode.
constexpr uint16_t kMadeBy = (3 << 8) | kVersionZip64;
constexpr uint32_t kFileMode = 0100644;

constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kTimeExtraId = 0x5455;  // extended timestamp: exact UTC seconds
constexpr size_t kTimeExtraSize = 9;

class Bytes {
 public:
  explicit Bytes(size_t reserve) { out_.reserve(reserve); }
  Bytes& u8(uint64_t v) { return put(v, 1); }
  Bytes& u16(uint64_t v) { return put(v, 2); }
  Bytes& u32(uint64_t v) { return put(v, 4); }
  Bytes& u64(uint64_t v) { return put(v, 8); }
  Bytes& text(const std::string& s) {
    out_ += s;
    return *this;
  }
  std::string take() { return std::move(out_); }

 private:
  Bytes& put(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out_ += char((v >> (8 * i)) & 0xFF);
    return *this;
  }
  std::string out_;
};

// Sizes past 32 bits move into the Zip64 field. Stored entries have equal
// compressed and uncompressed sizes, so one test covers both.
bool sizeNeedsZip64(const Entry& e) { return e.size >= kMax32; }

bool hasTimeExtra(const Entry& e) { return e.modified >= 0 && e.modified <= std::numeric_limits<int32_t>::max(); }

// Names that aren't UTF-8 keep their bytes but not the flag, so readers
// take them as their legacy code page instead of as broken UTF-8.
uint16_t flagsOf(const std::string& storedName) { return kFlagDescriptor | (text::utf8::isValid(storedName) ? kFlagUtf8 : 0); }

// MS-DOS date and time in local time, as archivers write them; the range is
// 1980 to 2107, so times outside it are clamped.
void dosTime(int64_t seconds, uint16_t& time, uint16_t& date) {
  time_t t = time_t(seconds);
  struct tm local {};
  if (::localtime_r(&t, &local) == nullptr || local.tm_year < 80) {
    time = 0;
    date = (1 << 5) | 1;
    return;
  }
  if (local.tm_year > 207) {
    time = (23 << 11) | (59 << 5) | 29;
    date = (127 << 9) | (12 << 5) | 31;
    return;
  }
  time = uint16_t((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  date = uint16_t(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
}

size_t localExtraSize(const Entry& e) { return (sizeNeedsZip64(e) ? 20 : 0) + (hasTimeExtra(e) ? kTimeExtraSize : 0); }

size_t localHeaderSize(const Entry& e, size_t folder) { return kLocalFixed + folder + e.name.size() + localExtraSize(e); }

// Zip64 in the local header makes the descriptor's sizes 8 bytes each.
size_t descriptorSize(const Entry& e) { return sizeNeedsZip64(e) ? 24 : 16; }

size_t centralZip64Fields(const Entry& e, uint64_t offset) {
  return (sizeNeedsZip64(e) ? 2u : 0u) + (offset >= kMax32 ? 1u : 0u);
}

size_t centralExtraSize(const Entry& e, uint64_t offset) {
  size_t fields = centralZip64Fields(e, offset);
  return (fields ? 4 + 8 * fields : 0) + (hasTimeExtra(e) ? kTimeExtraSize : 0);
}

size_t centralHeaderSize(const Entry& e, size_t folder, uint64_t offset) {
  return kCentralFixed + folder + e.name.size() + centralExtraSize(e, offset);
}

void putTimeExtra(Bytes& b, const Entry& e) {
  if (!hasTimeExtra(e)) return;
  b.u16(kTimeExtraId).u16(5).u8(1).u32(uint64_t(e.modified));  // flag 1: the modification time alone
}

}  // namespace

Layout::Layout(std::vector<Entry> entries, std::string folder)
    : entries_(std::move(entries)), folder_(std::move(folder)) {
  offsets_.reserve(entries_.size());
  uint64_t at = 0;
  for (const Entry& e : entries_) {
    offsets_.push_back(at);
    at += localHeaderSize(e, folder_.size()) + e.size + descriptorSize(e);
  }
  centralOffset_ = at;
  for (size_t i = 0; i < entries_.size(); ++i) at += centralHeaderSize(entries_[i], folder_.size(), offsets_[i]);
  centralSize_ = at - centralOffset_;
  bool zip64End = entries_.size() >= kMax16 || centralOffset_ >= kMax32 || centralSize_ >= kMax32;
  totalSize_ = at + (zip64End ? kZip64EndSize + kZip64LocatorSize : 0) + kEndSize;
}

std::string Layout::localHeader(size_t i) const {
  const Entry& e = entries_[i];
  uint16_t time, date;
  dosTime(e.modified, time, date);
  bool zip64 = sizeNeedsZip64(e);
  std::string stored = folder_ + e.name;
  Bytes b(localHeaderSize(e, folder_.size()));
  b.u32(kLocalSignature).u16(zip64 ? kVersionZip64 : kVersionPlain).u16(flagsOf(stored)).u16(0);
  b.u16(time).u16(date);
  // With flag bit 3 the CRC and sizes are zero here and follow the data;
  // under Zip64 the 32-bit fields point to the extra field.
  b.u32(0).u32(zip64 ? kMax32 : 0).u32(zip64 ? kMax32 : 0);
  b.u16(stored.size()).u16(localExtraSize(e));
  b.text(stored);
  if (zip64) b.u16(kZip64ExtraId).u16(16).u64(0).u64(0);
  putTimeExtra(b, e);
  return b.take();
}

std::string Layout::dataDescriptor(size_t i, uint32_t crc) const {
  const Entry& e = entries_[i];
  Bytes b(descriptorSize(e));
  b.u32(kDescriptorSignature).u32(crc);
  if (sizeNeedsZip64(e)) b.u64(e.size).u64(e.size);
  else b.u32(e.size).u32(e.size);
  return b.take();
}

std::string Layout::centralHeader(size_t i, uint32_t crc) const {
  const Entry& e = entries_[i];
  uint64_t offset = offsets_[i];
  uint16_t time, date;
  dosTime(e.modified, time, date);
  bool bigSize = sizeNeedsZip64(e), bigOffset = offset >= kMax32;
  std::string stored = folder_ + e.name;
  Bytes b(centralHeaderSize(e, folder_.size(), offset));
  b.u32(kCentralSignature).u16(kMadeBy).u16(bigSize || bigOffset ? kVersionZip64 : kVersionPlain);
  b.u16(flagsOf(stored)).u16(0).u16(time).u16(date).u32(crc);
  b.u32(bigSize ? kMax32 : e.size).u32(bigSize ? kMax32 : e.size);
  b.u16(stored.size()).u16(centralExtraSize(e, offset)).u16(0);  // no comment
  b.u16(0).u16(0).u32(uint64_t(kFileMode) << 16);                // disk, internal and external attributes
  b.u32(bigOffset ? kMax32 : offset);
  b.text(stored);
  if (size_t fields = centralZip64Fields(e, offset)) {
    // Only the fields whose 32-bit slot says so, in this order (4.5.3).
    b.u16(kZip64ExtraId).u16(8 * fields);
    if (bigSize) b.u64(e.size).u64(e.size);
    if (bigOffset) b.u64(offset);
  }
  putTimeExtra(b, e);
  return b.take();
}

std::string Layout::endRecords() const {
  uint64_t count = entries_.size();
  bool zip64End = count >= kMax16 || centralOffset_ >= kMax32 || centralSize_ >= kMax32;
  Bytes b(kZip64EndSize + kZip64LocatorSize + kEndSize);
  if (zip64End) {
    uint64_t recordAt = centralOffset_ + centralSize_;
    b.u32(kZip64EndSignature).u64(kZip64EndSize - 12).u16(kMadeBy).u16(kVersionZip64);
    b.u32(0).u32(0).u64(count).u64(count).u64(centralSize_).u64(centralOffset_);
    b.u32(kZip64LocatorSignature).u32(0).u64(recordAt).u32(1);
  }
  b.u32(kEndSignature).u16(0).u16(0);
  b.u16(std::min(count, kMax16)).u16(std::min(count, kMax16));
  b.u32(std::min(centralSize_, kMax32)).u32(std::min(centralOffset_, kMax32)).u16(0);
  return b.take();
}

uint32_t crc32(uint32_t crc, const void* data, size_t n) { return libdeflate_crc32(crc, data, n); }

}  // namespace zip
