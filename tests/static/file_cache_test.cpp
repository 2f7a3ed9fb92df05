#include "static/file_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

using testsupport::writeFile;

namespace {

namespace fs = std::filesystem;

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class FileCacheTest : public ::testing::Test {
 protected:
  // Opens `name` and offers it to the cache as a file read long after its
  // last change (or just after it, with settled false).
  http::FileCache::Entry* offer(http::FileCache& cache, const std::string& name, bool settled = true) {
    std::string path = dir_ / name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    struct stat st;
    EXPECT_EQ(::fstat(fd, &st), 0);
    int64_t now = st.st_ctim.tv_sec + (settled ? http::FileCache::kSettledSeconds : 0);
    http::FileCache::Entry* e = cache.insert(path, fd, st, now);
    if (!e) ::close(fd);  // not kept: still ours
    return e;
  }
  http::FileCache::Entry* lookUp(http::FileCache& cache, const std::string& name) {
    std::string path = dir_ / name;
    struct stat now;
    if (::stat(path.c_str(), &now) != 0) return nullptr;
    return cache.find(path, now);
  }

  testsupport::TempDir dir_;
};

TEST_F(FileCacheTest, KeepsSmallFilesInMemoryAndLargerOnesOpen) {
  writeFile(dir_ / "small", "tiny");
  writeFile(dir_ / "large", std::string(100 * 1024, 'L'));
  writeFile(dir_ / "huge", std::string(2 * 1024 * 1024, 'H'));
  http::FileCache cache;
  http::FileCache::Entry* small = offer(cache, "small");
  ASSERT_NE(small, nullptr);
  EXPECT_TRUE(small->inMemory);
  EXPECT_EQ(small->bytes, "tiny");
  EXPECT_EQ(small->fd, -1);
  http::FileCache::Entry* large = offer(cache, "large");
  ASSERT_NE(large, nullptr);
  EXPECT_FALSE(large->inMemory);
  EXPECT_GE(large->fd, 0);
  EXPECT_EQ(offer(cache, "huge"), nullptr);  // its open and close cost nothing next to sending it
  EXPECT_EQ(lookUp(cache, "small"), small);
  EXPECT_EQ(lookUp(cache, "large"), large);
  EXPECT_EQ(cache.bytesHeld(), 4u);
  EXPECT_EQ(cache.descriptorsHeld(), 1u);
}

TEST_F(FileCacheTest, AFileChangedJustBeforeItWasReadIsNotKept) {
  writeFile(dir_ / "fresh", "new");
  http::FileCache cache;
  EXPECT_EQ(offer(cache, "fresh", false), nullptr);
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(FileCacheTest, AnEntryGoesWhenItsFileChanges) {
  struct Case {
    const char* label;
    void (*change)(const std::string& path);
  };
  const Case cases[] = {
      {"rewritten", [](const std::string& p) { writeFile(p, "XXXXXXXXXX"); }},
      {"truncated", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 3), 0); }},
      {"replaced", [](const std::string& p) {
         writeFile(p + ".new", "0123456789");
         ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
       }},
      {"touched", [](const std::string& p) {
         struct timespec times[2] = {{1, 0}, {1, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* name : {"small", "large"}) {
      writeFile(dir_ / name, std::string(std::string(name) == "small" ? 10 : 64 * 1024, 'a'));
      // Dated well back, so a rewrite within the same timestamp tick still shows.
      struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / name).c_str(), past, 0), 0);
      http::FileCache cache;
      ASSERT_NE(offer(cache, name), nullptr);
      c.change(dir_ / name);
      EXPECT_EQ(lookUp(cache, name), nullptr) << name;
      EXPECT_EQ(cache.size(), 0u);
      EXPECT_EQ(cache.descriptorsHeld(), 0u);
    }
  }
}

TEST_F(FileCacheTest, StaysWithinItsLimitsDroppingTheLeastRecentlyUsed) {
  http::FileCacheLimits limits;
  limits.entries = 4;
  limits.descriptors = 2;
  limits.bytes = 3000;
  limits.maxInMemory = 1000;
  for (int i = 0; i < 8; ++i) {
    writeFile(dir_ / ("s" + std::to_string(i)), std::string(1000, 's'));
    writeFile(dir_ / ("l" + std::to_string(i)), std::string(5000, 'l'));
  }
  size_t before = openDescriptors();
  {
    http::FileCache cache(limits);
    for (int i = 0; i < 8; ++i) {
      ASSERT_NE(offer(cache, "s" + std::to_string(i)), nullptr);
      ASSERT_NE(lookUp(cache, "s0"), nullptr) << "used after each insertion, so kept";
      ASSERT_NE(offer(cache, "l" + std::to_string(i)), nullptr);
      EXPECT_LE(cache.size(), limits.entries);
      EXPECT_LE(cache.bytesHeld(), limits.bytes);
      EXPECT_LE(cache.descriptorsHeld(), limits.descriptors);
      EXPECT_LE(openDescriptors(), before + limits.descriptors);
    }
    EXPECT_NE(lookUp(cache, "l7"), nullptr);
    EXPECT_NE(lookUp(cache, "s7"), nullptr);
    EXPECT_EQ(lookUp(cache, "s1"), nullptr);
  }
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
