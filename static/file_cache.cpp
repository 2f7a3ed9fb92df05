#include "static/file_cache.h"

#include <unistd.h>

#include "sys/fs.h"

namespace http {
namespace {

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The whole file into `out`; false when it turned out shorter than `size`
// (it is being truncated) or a read failed.
bool readWhole(int fd, int64_t size, std::string& out) {
  out.resize(size_t(size));
  return sys::preadFully(fd, out.data(), out.size(), 0) == out.size();
}

}  // namespace

bool sameFileVersion(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
         sameTime(a.st_mtim, b.st_mtim) && sameTime(a.st_ctim, b.st_ctim);
}

FileCache::FileCache(FileCacheLimits limits) : limits_(limits) {}

FileCache::~FileCache() {
  while (!order_.empty()) erase(order_.begin());
}

FileCache& FileCache::forThisThread() {
  thread_local FileCache cache;
  return cache;
}

FileCache::Entry* FileCache::find(const std::string& path, const struct stat& now) {
  auto found = index_.find(path);
  if (found == index_.end()) return nullptr;
  Order::iterator it = found->second;
  if (!sameFileVersion(it->second.status, now)) {
    erase(it);
    return nullptr;
  }
  order_.splice(order_.begin(), order_, it);
  return &it->second;
}

FileCache::Entry* FileCache::insert(const std::string& path, int fd, const struct stat& status, int64_t nowSeconds) {
  if (!S_ISREG(status.st_mode) || status.st_ctim.tv_sec > nowSeconds - kSettledSeconds) return nullptr;
  bool inMemory = status.st_size <= limits_.maxInMemory;
  if (!inMemory && status.st_size > limits_.maxDescriptorFile) return nullptr;
  if (limits_.entries == 0 || (inMemory ? size_t(status.st_size) > limits_.bytes : limits_.descriptors == 0))
    return nullptr;
  Entry entry;
  entry.status = status;
  if (inMemory) {
    if (!readWhole(fd, status.st_size, entry.bytes)) return nullptr;
    entry.inMemory = true;
  }
  if (auto old = index_.find(path); old != index_.end()) erase(old->second);
  makeRoom(entry.bytes.size(), !inMemory);
  order_.emplace_front(path, std::move(entry));
  index_.emplace(order_.front().first, order_.begin());
  Entry& kept = order_.front().second;
  if (inMemory) {
    bytes_ += kept.bytes.size();
    ::close(fd);
  } else {
    kept.fd = fd;
    ++descriptors_;
  }
  return &kept;
}

void FileCache::erase(Order::iterator it) {
  Entry& e = it->second;
  bytes_ -= e.bytes.size();
  if (e.fd >= 0) {
    ::close(e.fd);
    --descriptors_;
  }
  index_.erase(it->first);
  order_.erase(it);
}

void FileCache::makeRoom(size_t bytes, bool descriptor) {
  auto full = [&] {
    return index_.size() >= limits_.entries || bytes_ + bytes > limits_.bytes ||
           (descriptor && descriptors_ >= limits_.descriptors);
  };
  // From the least recently used end, each entry only when dropping it
  // frees what is short: a place, bytes, or a descriptor.
  for (auto it = order_.end(); full() && it != order_.begin();) {
    --it;
    const Entry& e = it->second;
    bool needed = index_.size() >= limits_.entries || (bytes_ + bytes > limits_.bytes && e.inMemory) ||
                  (descriptor && descriptors_ >= limits_.descriptors && e.fd >= 0);
    if (!needed) continue;
    auto victim = it;
    ++it;
    erase(victim);
  }
}

}  // namespace http
