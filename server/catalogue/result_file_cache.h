// What was read from a run's result files, kept by the file's identity:
// device, inode, size and modification time. A file changed in any of them
// is another file to the cache and is read again; entries of files no one
// asks for any more age out first when the cache is full.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace server::catalogue {

struct FileIdentity {
  uint64_t device = 0, inode = 0;
  int64_t size = 0, modifiedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const struct stat& st);

class ResultFileCache {
 public:
  explicit ResultFileCache(size_t maxBytes) : maxBytes_(maxBytes) {}

  // The one cache of the process.
  static ResultFileCache& shared();

  // What was kept under `what` (one kind of reading: "table", a series'
  // columns and points) for that file, or nothing.
  template <class T>
  std::shared_ptr<const T> find(const FileIdentity& file, const std::string& what) {
    return std::static_pointer_cast<const T>(findAny(file, what));
  }
  // Keeps it, `bytes` being about what it holds.
  template <class T>
  void keep(const FileIdentity& file, const std::string& what, std::shared_ptr<const T> value, size_t bytes) {
    keepAny(file, what, std::move(value), bytes);
  }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const void> value;
    size_t bytes;
  };
  static std::string keyOf(const FileIdentity& file, const std::string& what);
  std::shared_ptr<const void> findAny(const FileIdentity& file, const std::string& what);
  void keepAny(const FileIdentity& file, const std::string& what, std::shared_ptr<const void> value, size_t bytes);

  const size_t maxBytes_;
  std::mutex mutex_;
  std::list<Entry> recent_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> byKey_;
  size_t bytes_ = 0;
};

}  // namespace server::catalogue
