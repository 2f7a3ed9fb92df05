// What the file step keeps between requests on one event loop, so that a
// file asked for again costs one stat() instead of open, fstat, read and
// close: for a small regular file its bytes, for a larger one an open
// descriptor, each with its content type and Last-Modified text.
//
// Never stale: every use compares a fresh stat() of the path with the
// status the entry was filled under (device, inode, size, modification and
// change time to the nanosecond), so a file written, replaced, truncated,
// renamed away or deleted since is seen by the very next request. A file
// changed less than kSettledSeconds before it was read is not kept at all:
// a second change within the same timestamp tick could leave its times as
// they were.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace http {

struct FileCacheLimits {
  size_t entries = 256;           // paths remembered
  size_t descriptors = 32;        // of them, held open
  size_t bytes = 2 * 1024 * 1024; // file bytes held in memory, all entries
  int64_t maxInMemory = 32 * 1024;        // larger files are kept as a descriptor
  int64_t maxDescriptorFile = 1024 * 1024; // larger ones are not kept at all
};

class FileCache {
 public:
  // A change time at least this far behind the clock when a file is read:
  // any later change gives it another.
  static constexpr int64_t kSettledSeconds = 2;

  struct Entry {
    struct stat status {};  // the file as it was read
    int fd = -1;            // a larger file, kept open
    bool inMemory = false;  // a small file: `bytes` is its whole content
    std::string bytes;
    std::string typeName;   // the name `type` was chosen for ("" when not yet)
    std::string type;
    std::string lastModified;  // "" until rendered
  };

  explicit FileCache(FileCacheLimits limits = {});
  ~FileCache();
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  // The entry of `path` when it still describes the file `now` (a stat() of
  // the path taken for this request); a stale entry is dropped.
  Entry* find(const std::string& path, const struct stat& now);
  // Keeps the regular file open as `fd` (whose fstat() is `status`), read
  // into memory when small enough; the cache then owns fd. Returns the new
  // entry, or nullptr when the file isn't kept (the caller keeps fd then).
  // `nowSeconds` is the wall clock, for the settled rule.
  Entry* insert(const std::string& path, int fd, const struct stat& status, int64_t nowSeconds);

  size_t size() const { return index_.size(); }
  size_t bytesHeld() const { return bytes_; }
  size_t descriptorsHeld() const { return descriptors_; }

  // The cache of the calling event-loop thread.
  static FileCache& forThisThread();

 private:
  using Order = std::list<std::pair<std::string, Entry>>;  // most recently used first

  void erase(Order::iterator it);
  // Drops least recently used entries until one more of this kind fits.
  void makeRoom(size_t bytes, bool descriptor);

  FileCacheLimits limits_;
  Order order_;
  std::unordered_map<std::string_view, Order::iterator> index_;  // keys point into order_
  size_t bytes_ = 0;
  size_t descriptors_ = 0;
};

// Whether two stat() results describe the same file with the same content
// as far as its status can tell.
bool sameFileVersion(const struct stat& a, const struct stat& b);

}  // namespace http
