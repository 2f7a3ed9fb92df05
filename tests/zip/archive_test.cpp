// The archive layout read back by a small reader of our own that follows the
// format's records from the end of the archive, as extractors do: it must
// find every entry where the layout put it, with its size, time and CRC,
// and the pieces must add up to the announced size. Sizes past 4 GiB are
// laid out without their data, which the reader never needs.
#include "zip/archive.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

uint64_t le(const std::string& s, size_t at, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = bytes; i-- > 0;) v = (v << 8) | uint8_t(s.at(at + i));
  return v;
}

struct ReadEntry {
  std::string name;
  uint64_t size = 0, offset = 0;
  uint32_t crc = 0;
  uint16_t flags = 0, dosTime = 0, dosDate = 0;
  int64_t utcTime = -1;  // from the extended timestamp, when present
  bool operator==(const ReadEntry&) const = default;
};

// The archive's tail (central directory and end records) as a reader sees
// it, given the offset at which the tail starts.
std::vector<ReadEntry> readCentral(const std::string& tail, uint64_t tailAt) {
  size_t end = tail.size() - 22;
  EXPECT_EQ(le(tail, end, 4), 0x06054b50u);
  uint64_t count = le(tail, end + 10, 2), cdSize = le(tail, end + 12, 4), cdOffset = le(tail, end + 16, 4);
  if (count == 0xFFFF || cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF) {
    size_t locator = end - 20;
    EXPECT_EQ(le(tail, locator, 4), 0x07064b50u);
    size_t record = size_t(le(tail, locator + 8, 8) - tailAt);
    EXPECT_EQ(le(tail, record, 4), 0x06064b50u);
    count = le(tail, record + 32, 8);
    cdSize = le(tail, record + 40, 8);
    cdOffset = le(tail, record + 48, 8);
  }
  EXPECT_EQ(cdOffset, tailAt);
  std::vector<ReadEntry> out;
  size_t at = size_t(cdOffset - tailAt);
  for (uint64_t n = 0; n < count; ++n) {
    EXPECT_EQ(le(tail, at, 4), 0x02014b50u) << "entry " << n;
    ReadEntry e;
    e.flags = uint16_t(le(tail, at + 8, 2));
    EXPECT_EQ(le(tail, at + 10, 2), 0u) << "stored";
    e.dosTime = uint16_t(le(tail, at + 12, 2));
    e.dosDate = uint16_t(le(tail, at + 14, 2));
    e.crc = uint32_t(le(tail, at + 16, 4));
    e.size = le(tail, at + 24, 4);
    EXPECT_EQ(le(tail, at + 20, 4), e.size) << "compressed size equals size";
    size_t nameLen = le(tail, at + 28, 2), extraLen = le(tail, at + 30, 2);
    e.offset = le(tail, at + 42, 4);
    e.name = tail.substr(at + 46, nameLen);
    for (size_t x = at + 46 + nameLen; x < at + 46 + nameLen + extraLen;) {
      uint64_t id = le(tail, x, 2), len = le(tail, x + 2, 2);
      size_t field = x + 4;
      if (id == 0x0001) {
        if (e.size == 0xFFFFFFFF) {
          e.size = le(tail, field, 8);
          EXPECT_EQ(le(tail, field + 8, 8), e.size);
          field += 16;
        }
        if (e.offset == 0xFFFFFFFF) e.offset = le(tail, field, 8);
      } else if (id == 0x5455) {
        e.utcTime = int64_t(le(tail, field + 1, 4));
      }
      x += 4 + len;
    }
    out.push_back(e);
    at += 46 + nameLen + extraLen;
  }
  EXPECT_EQ(at, size_t(cdOffset - tailAt + cdSize));
  return out;
}

// Lays out the entries, checks each local header and descriptor against the
// central record, and returns what the central directory says.
std::vector<ReadEntry> roundTrip(const std::vector<zip::Entry>& entries, const std::vector<uint32_t>& crcs,
                                 const std::string& folder = "") {
  zip::Layout layout(entries, folder);
  uint64_t at = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(layout.offsetOf(i), at);
    std::string local = layout.localHeader(i);
    EXPECT_EQ(le(local, 0, 4), 0x04034b50u);
    EXPECT_EQ(local.substr(30, le(local, 26, 2)), folder + entries[i].name);
    EXPECT_EQ(local.size(), 30 + le(local, 26, 2) + le(local, 28, 2));
    // A reader takes 8-byte descriptor sizes exactly when the local header
    // holds a Zip64 field.
    bool localZip64 =
        local.find(std::string("\x01\x00\x10\x00", 4), 30 + folder.size() + entries[i].name.size()) != std::string::npos;
    std::string descriptor = layout.dataDescriptor(i, crcs[i]);
    EXPECT_EQ(le(descriptor, 0, 4), 0x08074b50u);
    EXPECT_EQ(le(descriptor, 4, 4), crcs[i]);
    EXPECT_EQ(descriptor.size(), localZip64 ? 24u : 16u);
    EXPECT_EQ(le(descriptor, 8, localZip64 ? 8 : 4), entries[i].size);
    at += local.size() + entries[i].size + descriptor.size();
  }
  std::string tail;
  for (size_t i = 0; i < entries.size(); ++i) tail += layout.centralHeader(i, crcs[i]);
  tail += layout.endRecords();
  EXPECT_EQ(at + tail.size(), layout.totalSize());
  std::vector<ReadEntry> read = readCentral(tail, at);
  EXPECT_EQ(read.size(), entries.size());
  for (size_t i = 0; i < read.size() && i < entries.size(); ++i) {
    EXPECT_EQ(read[i].name, folder + entries[i].name);
    EXPECT_EQ(read[i].size, entries[i].size);
    EXPECT_EQ(read[i].offset, layout.offsetOf(i));
    EXPECT_EQ(read[i].crc, crcs[i]);
    EXPECT_TRUE(read[i].flags & 0x0008) << "data descriptor flag";
  }
  return read;
}

class ZipLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = ::getenv("TZ");
    savedTz_ = tz ? tz : "";
    hadTz_ = tz != nullptr;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (hadTz_) ::setenv("TZ", savedTz_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string savedTz_;
  bool hadTz_ = false;
};

constexpr uint64_t k4GiB = uint64_t(1) << 32;

TEST_F(ZipLayoutTest, EntriesReadBackWhereverZip64IsNeeded) {
  struct Case {
    const char* what;
    std::vector<zip::Entry> entries;
  };
  std::vector<Case> cases = {
      {"no entries", {}},
      {"small entries", {{"run/a.txt", 5, 1741064767}, {"run/b.csv", 0, 1741064767}}},
      {"a size just below the 32-bit marker", {{"run/x", 0xFFFFFFFE, 1}}},
      {"a size at the marker", {{"run/x", 0xFFFFFFFF, 1}}},
      {"an entry over 4 GiB, then one whose offset is past 4 GiB", {{"run/big", k4GiB + 7, 1}, {"run/after", 3, 1}}},
      {"offsets past 4 GiB only", {{"run/a", 0xFFFFFFF0, 1}, {"run/b", 100, 1}, {"run/c", 1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> crcs;
    for (size_t i = 0; i < c.entries.size(); ++i) crcs.push_back(uint32_t(0x9e3779b9u * (i + 1)));
    roundTrip(c.entries, crcs);
  }
}

TEST_F(ZipLayoutTest, MoreEntriesThanTheClassicCountHolds) {
  std::vector<zip::Entry> entries;
  for (int i = 0; i < 70000; ++i) entries.push_back({"run/f" + std::to_string(i), uint64_t(i % 3), 1});
  std::vector<uint32_t> crcs(entries.size(), 7);
  std::vector<ReadEntry> read = roundTrip(entries, crcs);
  ASSERT_EQ(read.size(), 70000u);
  EXPECT_EQ(read.back().name, "run/f69999");
}

TEST_F(ZipLayoutTest, NamesCarryTheUtf8FlagOnlyWhenTheyAreUtf8) {
  std::vector<zip::Entry> entries = {
      {"plain.txt", 1, 1}, {"K\xC3\xA4se \xE6\x97\xA5\xE6\x9C\xAC.txt", 1, 1}, {"latin1-\xE4.txt", 1, 1}};
  std::vector<ReadEntry> read = roundTrip(entries, {1, 2, 3}, "Lauf M\xC3\xA4rz/");
  ASSERT_EQ(read.size(), 3u);
  EXPECT_TRUE(read[0].flags & 0x0800);
  EXPECT_TRUE(read[1].flags & 0x0800);
  EXPECT_FALSE(read[2].flags & 0x0800) << "a byte 0xE4 alone is no UTF-8";
}

TEST_F(ZipLayoutTest, ModificationTimes) {
  struct Case {
    int64_t modified;
    uint16_t dosTime, dosDate;
    int64_t utcTime;
  };
  // 2025-03-04 05:06:07 UTC; before 1980 and after 2107 the DOS fields are
  // clamped; the exact time rides in the extended timestamp while it fits.
  std::vector<Case> cases = {
      {1741064767, (5 << 11) | (6 << 5) | 3, (45 << 9) | (3 << 5) | 4, 1741064767},
      {0, 0, (1 << 5) | 1, 0},
      {-5, 0, (1 << 5) | 1, -1},
      {int64_t(4398046511104), (23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modified);
    std::vector<ReadEntry> read = roundTrip({{"run/t", 1, c.modified}}, {0});
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].dosTime, c.dosTime);
    EXPECT_EQ(read[0].dosDate, c.dosDate);
    EXPECT_EQ(read[0].utcTime, c.utcTime);
  }
}

TEST(ZipCrc, KnownValueAndContinuation) {
  const char* text = "123456789";
  EXPECT_EQ(zip::crc32(0, text, 9), 0xCBF43926u);
  uint32_t crc = 0;
  for (int i = 0; i < 9; ++i) crc = zip::crc32(crc, text + i, 1);
  EXPECT_EQ(crc, 0xCBF43926u);
  EXPECT_EQ(zip::crc32(0, text, 0), 0u);
}

}  // namespace
