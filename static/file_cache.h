// What the file step keeps between requests on one event loop, so that a
// file asked for again costs no open, fstat, read and close: for a small
// regular file its bytes, for a larger one an open descriptor, each with
// its content type and Last-Modified text.
//
// Never stale for long. Where the file system reports every change (local
// ones), the loop's inotify instance watches each kept file and every
// directory on its path; the loop reads the reports before each use (one
// read(2), which finds none nearly always) and drops what they touch. The
// kernel queues a report before the call that made the change returns, so a
// change finished before a request was sent is seen by that request.
// Elsewhere (network file systems, no watches to be had, or a path that goes
// through a symbolic link, whose target's directories the watches of the
// path don't cover) every use compares a fresh stat() of the path with the
// status the entry was filled under (device, inode, size, mode,
// modification and change time to the nanosecond).
//
// Writes through a shared mapping are not reported and may leave the
// file's times as they were, and mounts over a directory are not reported
// either: a watched entry is also compared with a stat() once every
// FileCacheLimits::recheckSeconds, and a file's bytes held in memory are
// read again from the file as often, so such a change is served within that.
// A file changed less than kSettledSeconds before it was read is not kept
// at all: a second change within the same timestamp tick could leave its
// times as they were.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sys/unique_fd.h"

namespace http {

struct FileCacheLimits {
  size_t entries = 256;           // paths remembered
  size_t descriptors = 32;        // of them, held open
  size_t bytes = 2 * 1024 * 1024; // file bytes held in memory, all entries
  int64_t maxInMemory = 64 * 1024;        // larger files are kept as a descriptor
  int64_t maxDescriptorFile = 1024 * 1024; // larger ones are not kept at all
  bool watch = true;              // rely on change reports where they are complete
  // Watches held, all entries: the kernel's allowance is shared by all the
  // user's programs (8,192 on some systems), so a loop takes a small part.
  size_t watches = 128;
  // A watched entry's stat(), and the reading again of bytes held in
  // memory, whenever the last is this old.
  int64_t recheckSeconds = 1;
};

class FileCache {
 public:
  // A change time at least this far behind the clock when a file is read:
  // any later change gives it another.
  static constexpr int64_t kSettledSeconds = 2;

  struct Entry {
    struct stat status {};  // the file as it was read
    sys::UniqueFd fd;       // a larger file, kept open
    bool inMemory = false;  // a small file: `bytes` is its whole content
    std::string bytes;
    std::string typeName;   // the name `type` was chosen for ("" when not yet)
    std::string type;
    std::string lastModified;  // "" until rendered
    int64_t checkedAt = 0;     // when the file last confirmed the entry (stat, or bytes read again)
    std::vector<int> watches;  // the watch descriptors it depends on
    // Watched: its file and directories report changes, so a use needs no stat().
    bool watched() const { return !watches.empty(); }
  };

  explicit FileCache(FileCacheLimits limits = {});
  ~FileCache();
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  // The watched entry of `path`, taking every change report first; nullptr
  // when there is none (the path may still have an unwatched entry, for
  // find). `nowSeconds` is the wall clock, for the periodic stat().
  Entry* findWatched(const std::string& path, int64_t nowSeconds);
  // The entry of `path` when it still describes the file `now` (a stat() of
  // the path taken for this request); a stale entry is dropped.
  // `nowSeconds` is the wall clock, for reading held bytes again.
  Entry* find(const std::string& path, const struct stat& now, int64_t nowSeconds = ::time(nullptr));
  // Keeps the regular file open as `fd` (whose fstat() is `status`), read
  // into memory when small enough; the cache then owns fd. Returns the new
  // entry, or nullptr when the file isn't kept (the caller keeps fd then).
  // `nowSeconds` is the wall clock, for the settled rule.
  Entry* insert(const std::string& path, int fd, const struct stat& status, int64_t nowSeconds);

  size_t size() const { return index_.size(); }
  size_t bytesHeld() const { return bytes_; }
  size_t descriptorsHeld() const { return descriptors_; }
  size_t watchesHeld() const { return dependents_.size(); }

  // The cache of the calling event-loop thread.
  static FileCache& forThisThread();

 private:
  using Order = std::list<std::pair<std::string, Entry>>;  // most recently used first

  void erase(Order::iterator it);
  // Confirms the entry against its file when the last confirmation is
  // older than recheckSeconds: a stat(), and for bytes held in memory a
  // fresh read of them. False when the file is no longer the one read.
  bool confirm(const std::string& path, Entry& e, int64_t nowSeconds);
  // Watches the file of `it` and every directory on its path; false (and no
  // watch kept) when the file system can't report every change or the path
  // no longer names the file read.
  bool watch(Order::iterator it, const struct stat& status);
  // Watches `upTo` characters of the entry's path (all of it: the file).
  bool addWatch(Order::iterator it, size_t upTo, uint32_t mask);
  void unwatch(Order::iterator it);
  // Reads every change report queued and drops the entries they touch.
  void takeReports();
  void dropWatched();
  // Drops least recently used entries until one more of this kind fits.
  void makeRoom(size_t bytes, bool descriptor);

  FileCacheLimits limits_;
  Order order_;
  std::unordered_map<std::string_view, Order::iterator> index_;  // keys point into order_
  size_t bytes_ = 0;
  size_t descriptors_ = 0;
  sys::UniqueFd notify_;  // the inotify instance, none when it failed
  size_t watchedEntries_ = 0;
  // An entry under a watch, and where in its path the name that the
  // watched directory holds begins (kWholeFile for the file's own watch).
  struct Dependent {
    Order::iterator entry;
    size_t nameAt;
  };
  static constexpr size_t kWholeFile = std::string::npos;
  std::unordered_map<int, std::vector<Dependent>> dependents_;
};

// Whether two stat() results describe the same file with the same content
// as far as its status can tell.
bool sameFileVersion(const struct stat& a, const struct stat& b);

}  // namespace http
