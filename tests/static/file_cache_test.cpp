#include "static/file_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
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
  // Dates `name` well back, so a rewrite within the same timestamp tick
  // still shows in its times.
  void dateBack(const std::string& name) {
    struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / name).c_str(), past, 0), 0);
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
  EXPECT_EQ(small->fd.get(), -1);
  http::FileCache::Entry* large = offer(cache, "large");
  ASSERT_NE(large, nullptr);
  EXPECT_FALSE(large->inMemory);
  EXPECT_GE(large->fd.get(), 0);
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

// Every kind of change, to the file or to a directory on its path, must
// drop the entry: checked by stat() (watching off), and by the change
// reports alone (watching on, the use within the stat()-free second).
TEST_F(FileCacheTest, AnEntryGoesWhenItsFileChanges) {
  struct Case {
    const char* label;
    void (*change)(const std::string& dir, const std::string& path);
  };
  const Case cases[] = {
      {"rewritten", [](const std::string&, const std::string& p) { writeFile(p, "XXXXXXXXXX"); }},
      {"truncated", [](const std::string&, const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 3), 0); }},
      {"replaced", [](const std::string&, const std::string& p) {
         writeFile(p + ".new", "0123456789");
         ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
       }},
      {"touched", [](const std::string&, const std::string& p) {
         struct timespec times[2] = {{1, 0}, {1, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
      {"deleted", [](const std::string&, const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }},
      {"its directory renamed", [](const std::string& d, const std::string&) {
         ASSERT_EQ(::rename((d + "/sub").c_str(), (d + "/moved").c_str()), 0);
       }},
      {"its directory replaced by another with the same names", [](const std::string& d, const std::string& p) {
         std::string name = p.substr(p.rfind('/'));
         fs::create_directory(d + "/other");
         writeFile(d + "/other" + name, "0123456789");
         ASSERT_EQ(::rename((d + "/sub").c_str(), (d + "/old").c_str()), 0);
         ASSERT_EQ(::rename((d + "/other").c_str(), (d + "/sub").c_str()), 0);
       }},
      {"written through a link elsewhere", [](const std::string& d, const std::string& p) {
         ASSERT_EQ(::link(p.c_str(), (d + "/elsewhere").c_str()), 0);
         int fd = ::open((d + "/elsewhere").c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "Z", 1, 0), 1);
         ::close(fd);
       }},
  };
  for (bool watch : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (watch ? ", watched" : ", by stat"));
      for (const char* name : {"small", "large"}) {
        fs::remove_all(dir_.path());
        fs::create_directories(dir_ / "sub");
        std::string file = std::string("sub/") + name;
        writeFile(dir_ / file, std::string(std::string(name) == "small" ? 10 : 100 * 1024, 'a'));
        dateBack(file);
        http::FileCacheLimits limits;
        limits.watch = watch;
        http::FileCache cache(limits);
        http::FileCache::Entry* kept = offer(cache, file);
        ASSERT_NE(kept, nullptr);
        ASSERT_EQ(kept->watched(), watch);
        int64_t readAt = kept->checkedAt;
        ASSERT_EQ(cache.findWatched(dir_ / file, readAt), watch ? kept : nullptr) << "unchanged, still there";
        c.change(dir_.path(), dir_ / file);
        if (watch) EXPECT_EQ(cache.findWatched(dir_ / file, readAt), nullptr) << name;
        else EXPECT_EQ(lookUp(cache, file), nullptr) << name;
        // By stat(), a path that no longer leads anywhere finds nothing to
        // compare with: its entry waits, unused, to be pushed out.
        if (!watch && !fs::exists(dir_ / file)) continue;
        EXPECT_EQ(cache.size(), 0u);
        EXPECT_EQ(cache.descriptorsHeld(), 0u);
        EXPECT_EQ(cache.watchesHeld(), 0u);
      }
    }
  }
}

// Work beside a kept file (a store's journal coming and going in the
// server's directory, a run writing its own files) leaves it kept.
TEST_F(FileCacheTest, ChangesToOtherNamesLeaveAWatchedEntry) {
  fs::create_directories(dir_ / "sub");
  writeFile(dir_ / "sub/kept", "0123456789");
  dateBack("sub/kept");
  http::FileCache cache;
  http::FileCache::Entry* kept = offer(cache, "sub/kept");
  ASSERT_NE(kept, nullptr);
  ASSERT_TRUE(kept->watched());
  for (const char* other : {"journal", "sub/output.csv"}) {
    writeFile(dir_ / other, "rows");
    ASSERT_EQ(::rename((dir_ / other).c_str(), (dir_ / (std::string(other) + ".done")).c_str()), 0);
    ASSERT_EQ(::unlink((dir_ / (std::string(other) + ".done")).c_str()), 0);
  }
  EXPECT_EQ(cache.findWatched(dir_ / "sub/kept", kept->checkedAt), kept);
}

TEST_F(FileCacheTest, BeyondItsWatchesAnEntryIsCheckedByStat) {
  for (const char* name : {"a", "b"}) {
    writeFile(dir_ / name, "0123456789");
    dateBack(name);
  }
  http::FileCacheLimits limits;
  http::FileCache probe;
  ASSERT_NE(offer(probe, "a"), nullptr);
  limits.watches = probe.watchesHeld();  // room for the first file's path, not the second's file
  http::FileCache cache(limits);
  http::FileCache::Entry* a = offer(cache, "a");
  http::FileCache::Entry* b = offer(cache, "b");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->watched());
  EXPECT_FALSE(b->watched());
  EXPECT_EQ(cache.watchesHeld(), limits.watches);
  EXPECT_EQ(cache.findWatched(dir_ / "b", b->checkedAt), nullptr);
  EXPECT_EQ(lookUp(cache, "b"), b);
  writeFile(dir_ / "b", "changed!!!");
  EXPECT_EQ(lookUp(cache, "b"), nullptr);
}

// A write through a shared mapping isn't reported: the periodic stat()
// finds it.
TEST_F(FileCacheTest, AWatchedEntryIsStillComparedWithTheFileEverySecond) {
  writeFile(dir_ / "mapped", std::string(4096, 'a'));
  // Mapped, and the descriptor closed, before the cache watches the file:
  // the write below goes through the mapping alone.
  int fd = ::open((dir_ / "mapped").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  dateBack("mapped");
  http::FileCache cache;
  http::FileCache::Entry* kept = offer(cache, "mapped");
  ASSERT_NE(kept, nullptr);
  ASSERT_TRUE(kept->watched());
  // Reported only when the mapping goes (as the close of a file written).
  static_cast<char*>(map)[0] = 'M';
  int64_t readAt = kept->checkedAt;
  EXPECT_EQ(cache.findWatched(dir_ / "mapped", readAt), kept) << "no report, and within the second";
  EXPECT_EQ(cache.findWatched(dir_ / "mapped", readAt + http::FileCacheLimits{}.recheckSeconds), nullptr);
  EXPECT_EQ(cache.size(), 0u);
  ::munmap(map, 4096);
}

// A second write through a mapping whose page is dirty already changes
// neither the file's times nor anything else a stat() sees: only reading
// the bytes again shows it, watched or not.
TEST_F(FileCacheTest, BytesHeldAreReadAgainEverySecond) {
  for (bool watch : {true, false}) {
    SCOPED_TRACE(watch ? "watched" : "by stat");
    writeFile(dir_ / "mapped", std::string(4096, 'a'));
    int fd = ::open((dir_ / "mapped").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    auto* map = static_cast<char*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ::close(fd);
    ASSERT_NE(map, MAP_FAILED);
    map[0] = 'M';  // the page dirty from here on
    dateBack("mapped");
    http::FileCacheLimits limits;
    limits.watch = watch;
    http::FileCache cache(limits);
    http::FileCache::Entry* kept = offer(cache, "mapped");
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(kept->watched(), watch);
    struct stat before;
    ASSERT_EQ(::stat((dir_ / "mapped").c_str(), &before), 0);
    map[1] = 'N';
    struct stat after;
    ASSERT_EQ(::stat((dir_ / "mapped").c_str(), &after), 0);
    ASSERT_TRUE(http::sameFileVersion(before, after)) << "the write must leave no trace in the status";
    int64_t readAt = kept->checkedAt;
    auto use = [&](int64_t at) {
      return watch ? cache.findWatched(dir_ / "mapped", at) : cache.find(dir_ / "mapped", after, at);
    };
    ASSERT_EQ(use(readAt), kept);
    EXPECT_EQ(kept->bytes.substr(0, 2), "Ma") << "within the second the bytes are the ones read";
    ASSERT_EQ(use(readAt + http::FileCacheLimits{}.recheckSeconds), kept);
    EXPECT_EQ(kept->bytes, "MN" + std::string(4094, 'a'));
    EXPECT_EQ(cache.bytesHeld(), 4096u);
    ::munmap(map, 4096);
  }
}

// The watches of a path are on the directories its text names; where a
// link leads elsewhere, changes there would go unreported, so such a path
// is checked by stat() at every use and a swap behind the link is seen at once.
TEST_F(FileCacheTest, APathThroughALinkIsCheckedAtEveryUse) {
  struct Case {
    const char* label;
    const char* link;    // made in the directory, pointing at `target`
    const char* target;
    const char* asked;   // the path the cache is given
  };
  const Case cases[] = {
      {"a directory on the path", "results", "store/runs", "results/file"},
      {"the file itself", "file", "store/runs/file", "file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_.path());
    for (const char* store : {"store", "store.new"}) {
      fs::create_directories(dir_ / (std::string(store) + "/runs"));
      writeFile(dir_ / (std::string(store) + "/runs/file"), std::string(10, std::string(store) == "store" ? 'o' : 'n'));
      dateBack(std::string(store) + "/runs/file");
    }
    fs::create_symlink(c.target, dir_ / c.link);
    http::FileCache cache;
    http::FileCache::Entry* kept = offer(cache, c.asked);
    ASSERT_NE(kept, nullptr);
    EXPECT_FALSE(kept->watched());
    EXPECT_EQ(cache.watchesHeld(), 0u);
    EXPECT_EQ(lookUp(cache, c.asked), kept);
    // The tree behind the link swapped by two renames beside it.
    ASSERT_EQ(::rename((dir_ / "store").c_str(), (dir_ / "store.old").c_str()), 0);
    ASSERT_EQ(::rename((dir_ / "store.new").c_str(), (dir_ / "store").c_str()), 0);
    EXPECT_EQ(cache.findWatched(dir_ / c.asked, kept->checkedAt), nullptr);
    EXPECT_EQ(lookUp(cache, c.asked), nullptr);
    http::FileCache::Entry* fresh = offer(cache, c.asked);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->bytes, std::string(10, 'n'));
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
      // The kept files' descriptors, and the cache's inotify instance.
      EXPECT_LE(openDescriptors(), before + limits.descriptors + 1);
    }
    EXPECT_NE(lookUp(cache, "l7"), nullptr);
    EXPECT_NE(lookUp(cache, "s7"), nullptr);
    EXPECT_EQ(lookUp(cache, "s1"), nullptr);
  }
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
