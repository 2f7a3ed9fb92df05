#include "static/file_cache.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sys/fs.h"

namespace http {
namespace {

// ---- What is watched, and why -----------------------------------------------

// A kept file: its content, times, mode and link count; written through a
// mapping and closed; renamed or gone.
constexpr uint32_t kFileChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;
// A directory on a kept file's path: a name in it removed, renamed away or
// renamed onto, its mode (which may shut the path), itself renamed or gone.
// A new name can't change where an existing path leads, so creations are
// left out: making a run's directory doesn't drop the kept files beside it.
constexpr uint32_t kDirectoryChanges =
    IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
// One read(2) of the reports takes this many bytes at most; a longer queue
// takes more reads.
constexpr size_t kReportBytes = 4096;
// The ZFS magic number, which linux/magic.h doesn't list.
constexpr long kZfsMagic = 0x2fc12fc1;

// File systems where every change made on this machine reaches inotify.
// On network and user-space file systems other machines and processes
// change files without a report, so entries there are checked by stat().
bool reportsEveryChange(long type) {
  switch (type) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case kZfsMagic:
      return true;
    default:
      return false;
  }
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The whole file into `out`; false when it turned out shorter than `size`
// (it is being truncated) or a read failed.
bool readWhole(int fd, int64_t size, std::string& out) {
  out.resize(size_t(size));
  return sys::preadFully(fd, out.data(), out.size(), 0) == out.size();
}

// The bytes of the file at `path` into `out`, provided it is still the
// file `status` describes; false otherwise, or when it can't be read.
bool readAgain(const std::string& path, const struct stat& status, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat now;
  bool same = ::fstat(fd, &now) == 0 && sameFileVersion(now, status) && readWhole(fd, now.st_size, out);
  ::close(fd);
  return same;
}

// Whether a directory on the path, or the file itself, is a symbolic link.
// The watches of a path cover the directories its text names; a link's
// target lies in others, whose changes would go unreported.
bool throughLink(const std::string& path) {
  struct stat st;
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (::lstat(path.substr(0, slash).c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return true;
  }
  return ::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode);
}

// The path's segment that starts at `at`.
std::string_view nameAfter(std::string_view path, size_t at) {
  std::string_view rest = path.substr(at);
  return rest.substr(0, rest.find('/'));
}

}  // namespace

bool sameFileVersion(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
         sameTime(a.st_mtim, b.st_mtim) && sameTime(a.st_ctim, b.st_ctim);
}

FileCache::FileCache(FileCacheLimits limits) : limits_(limits) {
  // Without an instance (the per-user limit reached) every entry is checked by stat().
  if (limits_.watch) notify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
}

FileCache::~FileCache() {
  while (!order_.empty()) erase(order_.begin());
}

FileCache& FileCache::forThisThread() {
  thread_local FileCache cache;
  return cache;
}

FileCache::Entry* FileCache::findWatched(const std::string& path, int64_t nowSeconds) {
  if (watchedEntries_ == 0) return nullptr;
  takeReports();
  auto found = index_.find(path);
  if (found == index_.end() || !found->second->second.watched()) return nullptr;
  Order::iterator it = found->second;
  Entry& e = it->second;
  if (!confirm(path, e, nowSeconds)) {
    erase(it);
    return nullptr;
  }
  order_.splice(order_.begin(), order_, it);
  return &e;
}

FileCache::Entry* FileCache::find(const std::string& path, const struct stat& now, int64_t nowSeconds) {
  auto found = index_.find(path);
  if (found == index_.end()) return nullptr;
  Order::iterator it = found->second;
  if (!sameFileVersion(it->second.status, now) || !confirm(path, it->second, nowSeconds)) {
    erase(it);
    return nullptr;
  }
  order_.splice(order_.begin(), order_, it);
  return &it->second;
}

bool FileCache::confirm(const std::string& path, Entry& e, int64_t nowSeconds) {
  if (nowSeconds - e.checkedAt < limits_.recheckSeconds) return true;
  if (e.inMemory) {
    // A write through a shared mapping changes the bytes and perhaps
    // nothing else: only reading them again shows it.
    std::string fresh;
    if (!readAgain(path, e.status, fresh)) return false;
    if (fresh != e.bytes) {
      e.bytes.swap(fresh);
      e.typeName.clear();  // a sniffed type may differ now
    }
  } else if (e.watched()) {
    struct stat now;
    if (::stat(path.c_str(), &now) != 0 || !sameFileVersion(e.status, now)) return false;
  }
  e.checkedAt = nowSeconds;
  return true;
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
  kept.checkedAt = nowSeconds;
  if (notify_.valid() && watch(order_.begin(), status)) ++watchedEntries_;
  if (inMemory) {
    bytes_ += kept.bytes.size();
    ::close(fd);
  } else {
    kept.fd.reset(fd);
    ++descriptors_;
  }
  return &kept;
}

bool FileCache::addWatch(Order::iterator it, size_t upTo, uint32_t mask) {
  const std::string& path = it->first;
  std::string watched = upTo == 0 ? (path.front() == '/' ? "/" : ".") : path.substr(0, upTo);
  struct statfs fs;
  if (::statfs(watched.c_str(), &fs) != 0 || !reportsEveryChange(long(fs.f_type))) return false;
  int wd = ::inotify_add_watch(notify_.get(), watched.c_str(), mask | IN_MASK_ADD);
  if (wd < 0) return false;
  if (!dependents_.contains(wd) && dependents_.size() >= limits_.watches) {
    ::inotify_rm_watch(notify_.get(), wd);
    return false;
  }
  it->second.watches.push_back(wd);
  size_t nameAt = upTo == path.size() ? kWholeFile : upTo == 0 ? 0 : upTo + 1;
  dependents_[wd].push_back({it, nameAt});
  return true;
}

bool FileCache::watch(Order::iterator it, const struct stat& status) {
  const std::string& path = it->first;
  // Every directory the path goes through, from where it starts, then the file.
  bool ok = addWatch(it, 0, kDirectoryChanges);
  for (size_t slash = path.find('/', 1); ok && slash != std::string::npos; slash = path.find('/', slash + 1))
    ok = addWatch(it, slash, kDirectoryChanges);
  ok = ok && addWatch(it, path.size(), kFileChanges);
  // Checked once the watches stand, so that a link put in place later is reported.
  ok = ok && !throughLink(path);
  // Changes are reported from here on: the path must still name the file
  // as it was read, or one may have slipped in before the watches.
  struct stat now;
  ok = ok && ::stat(path.c_str(), &now) == 0 && sameFileVersion(now, status);
  if (!ok) unwatch(it);
  return ok;
}

void FileCache::unwatch(Order::iterator it) {
  for (int wd : it->second.watches) {
    auto found = dependents_.find(wd);
    if (found == dependents_.end()) continue;
    std::erase_if(found->second, [&](const Dependent& d) { return d.entry == it; });
    if (!found->second.empty()) continue;
    ::inotify_rm_watch(notify_.get(), wd);
    dependents_.erase(found);
  }
  it->second.watches.clear();
}

void FileCache::takeReports() {
  alignas(struct inotify_event) char buffer[kReportBytes];
  std::vector<Order::iterator> touched;
  for (;;) {
    ssize_t n = ::read(notify_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      // Reports that can't be read can't vouch for anything.
      dropWatched();
      return;
    }
    for (char* p = buffer; p < buffer + n;) {
      const auto* report = reinterpret_cast<const struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + report->len;
      if (report->mask & IN_Q_OVERFLOW) {
        dropWatched();
        touched.clear();
        continue;
      }
      auto found = dependents_.find(report->wd);
      if (found == dependents_.end()) continue;  // its entries are gone already
      // A directory's report on one of its names touches only the paths
      // through that name; one on the directory itself touches them all.
      std::string_view name(report->name, report->len ? ::strnlen(report->name, report->len) : 0);
      for (const Dependent& d : found->second) {
        if (name.empty() || d.nameAt == kWholeFile || nameAfter(d.entry->first, d.nameAt) == name)
          touched.push_back(d.entry);
      }
    }
  }
  std::sort(touched.begin(), touched.end(), [](Order::iterator a, Order::iterator b) { return &*a < &*b; });
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (Order::iterator e : touched) erase(e);
}

void FileCache::dropWatched() {
  for (auto it = order_.begin(); it != order_.end();) {
    auto next = std::next(it);
    if (it->second.watched()) erase(it);
    it = next;
  }
}

void FileCache::erase(Order::iterator it) {
  Entry& e = it->second;
  if (e.watched()) --watchedEntries_;
  unwatch(it);
  bytes_ -= e.bytes.size();
  if (e.fd.valid()) {
    e.fd.reset();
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
                  (descriptor && descriptors_ >= limits_.descriptors && e.fd.valid());
    if (!needed) continue;
    auto victim = it;
    ++it;
    erase(victim);
  }
}

}  // namespace http
