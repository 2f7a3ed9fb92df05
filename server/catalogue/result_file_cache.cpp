/*
 * Keeps values in memory up to a byte limit, dropping the least recently used first. A list holds
 * the entries in order of use, and a map finds them by file identity and kind of reading. List,
 * map and byte total change together under one mutex.
 */
#include "server/catalogue/result_file_cache.h"

namespace server::catalogue {

// Summaries of thousands of files, or series of a few hundred charts.
constexpr size_t kSharedCacheBytes = 64 << 20;

FileIdentity identityOf(const struct stat& st) {
  return {uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size),
          int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

ResultFileCache& ResultFileCache::shared() {
  static ResultFileCache cache(kSharedCacheBytes);
  return cache;
}

std::string ResultFileCache::keyOf(const FileIdentity& file, const std::string& what) {
  return std::to_string(file.device) + ':' + std::to_string(file.inode) + ':' + std::to_string(file.size) + ':' +
         std::to_string(file.modifiedNs) + ':' + what;
}

std::shared_ptr<const void> ResultFileCache::findAny(const FileIdentity& file, const std::string& what) {
  std::lock_guard lock(mutex_);
  auto found = byKey_.find(keyOf(file, what));
  if (found == byKey_.end()) return nullptr;
  // splice relinks the node without copying it, so the iterator in byKey_ stays valid.
  recent_.splice(recent_.begin(), recent_, found->second);
  return found->second->value;
}

void ResultFileCache::keepAny(const FileIdentity& file, const std::string& what, std::shared_ptr<const void> value,
                              size_t bytes) {
  if (bytes > maxBytes_) return;
  std::string key = keyOf(file, what);
  std::lock_guard lock(mutex_);
  // An entry being replaced gives back its bytes first, so it isn't counted twice below.
  if (auto found = byKey_.find(key); found != byKey_.end()) {
    bytes_ -= found->second->bytes;
    recent_.erase(found->second);
    byKey_.erase(found);
  }
  // With a limit of 100, 90 held and 30 coming, entries leave from the back until at most 70
  // remain.
  while (!recent_.empty() && bytes_ + bytes > maxBytes_) {
    bytes_ -= recent_.back().bytes;
    byKey_.erase(recent_.back().key);
    recent_.pop_back();
  }
  recent_.push_front({key, std::move(value), bytes});
  byKey_.emplace(std::move(key), recent_.begin());
  bytes_ += bytes;
}

}  // namespace server::catalogue
