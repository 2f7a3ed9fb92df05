// A ZIP archive of stored (uncompressed) entries, laid out before any byte
// is sent: every header's size and offset, and so the archive's total size,
// follow from the entries' names and sizes alone. Each entry's CRC-32 goes in
// a data descriptor after its data (general purpose flag bit 3), so the data
// can be checksummed while it is sent, in one pass. Zip64 records appear
// only where a size, an offset or the entry count needs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zip {

struct Entry {
  std::string name;      // within the layout's folder
  uint64_t size = 0;     // bytes of data, stored as they are
  int64_t modified = 0;  // seconds since 1970-01-01 UTC
};

class Layout {
 public:
  // Every entry is stored as `folder` (empty, or ending in "/") followed by
  // its name, so a listing's names serve without a copy each.
  explicit Layout(std::vector<Entry> entries, std::string folder = {});

  const std::vector<Entry>& entries() const { return entries_; }
  // Offset of entry i's local header from the start of the archive.
  uint64_t offsetOf(size_t i) const { return offsets_[i]; }
  uint64_t totalSize() const { return totalSize_; }

  // The pieces in the order they are sent: for each entry its local header,
  // its data and its data descriptor; then one central header per entry and
  // the end records.
  std::string localHeader(size_t i) const;
  std::string dataDescriptor(size_t i, uint32_t crc) const;
  std::string centralHeader(size_t i, uint32_t crc) const;
  std::string endRecords() const;

 private:
  std::vector<Entry> entries_;
  std::string folder_;
  std::vector<uint64_t> offsets_;
  uint64_t centralOffset_ = 0;
  uint64_t centralSize_ = 0;
  uint64_t totalSize_ = 0;
};

// Continues a CRC-32 (the ZIP and gzip polynomial) over n more bytes;
// start from 0.
uint32_t crc32(uint32_t crc, const void* data, size_t n);

}  // namespace zip
