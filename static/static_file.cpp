#include "static/static_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "http/error_answer.h"
#include "http/url.h"
#include "static/content_type.h"
#include "static/file_cache.h"
#include "static/http_date.h"
#include "static/listing.h"
#include "static/range.h"
#include "static/sniff.h"
#include "sys/fs.h"
#include "sys/log.h"
#include "sys/unique_fd.h"
#include "text/ascii.h"

namespace http {
namespace {

constexpr std::string_view kIndexName = "index.html";
constexpr std::string_view kIndexSuffix = "/index.html";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// ---- Failures -------------------------------------------------------------

// The one table from a failed open or stat to the answer.
void answerOpenError(ResponseWriter& w, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      writeError(w, "404 page not found", 404);
      return;
    case EACCES:
    case EPERM:
      writeError(w, "403 Forbidden", 403);
      return;
    default:
      writeError(w, "500 Internal Server Error", 500);
  }
}

// ---- Opening --------------------------------------------------------------

// A file to answer from: its status and its content, as a descriptor of
// our own, or an entry of the loop's file cache (bytes or a descriptor
// that the cache keeps open).
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  OpenFile(OpenFile&&) noexcept = default;
  OpenFile& operator=(OpenFile&&) noexcept = default;

  // Opens `path` for reading, following symbolic links, and takes its status.
  // O_NONBLOCK keeps a FIFO from stalling the open; regular files ignore it.
  static OpenFile open(const std::string& path) {
    OpenFile f;
    if (path.find('\0') != std::string::npos) {
      f.err_ = ENOENT;  // no such name can exist; never hand it to the OS
      return f;
    }
    do {
      f.fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    } while (!f.fd_.valid() && errno == EINTR);
    if (!f.fd_.valid()) {
      f.err_ = errno;
      return f;
    }
    if (::fstat(f.fd_.get(), &f.st_) != 0) {
      f.err_ = errno;
      f.fd_.reset();
    }
    return f;
  }

  // Like open, through `cache`: a regular file whose entry is watched, or
  // still matches a stat() of the path, is answered from the entry;
  // anything else (errors, directories, devices) is opened as above, and a
  // regular file so opened is offered to the cache.
  static OpenFile open(const std::string& path, FileCache& cache) {
    OpenFile f;
    if ((f.cached_ = cache.findWatched(path, ::time(nullptr)))) {
      f.st_ = f.cached_->status;
      return f;
    }
    struct stat now;
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode))
      return open(path);
    if ((f.cached_ = cache.find(path, now, ::time(nullptr)))) {
      f.st_ = f.cached_->status;
      return f;
    }
    f = open(path);
    // A kept file's descriptor belongs to the cache from here on.
    if (f.err_ == 0 && (f.cached_ = cache.insert(path, f.fd_.get(), f.st_, ::time(nullptr))))
      (void)f.fd_.release();
    return f;
  }

  int fd() const { return cached_ ? cached_->fd.get() : fd_.get(); }
  int error() const { return err_; }
  const struct stat& status() const { return st_; }
  bool isDir() const { return S_ISDIR(st_.st_mode); }
  // The whole content, when it is held in memory.
  const std::string* bytes() const { return cached_ && cached_->inMemory ? &cached_->bytes : nullptr; }
  // What the cache remembers of this file, if it has it.
  FileCache::Entry* cached() const { return cached_; }

 private:
  sys::UniqueFd fd_;
  struct stat st_ {};
  int err_ = 0;
  FileCache::Entry* cached_ = nullptr;
};


// The last segment of a path, trailing slashes ignored ("/a/b/" -> "b").
std::string lastSegment(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos && p.size() > 1) p.remove_prefix(slash + 1);
  return std::string(p.empty() ? "/" : p);
}

// ---- Redirects ------------------------------------------------------------

// 301 to a target relative to the request's path; no body, no Content-Type.
void localRedirect(ResponseWriter& w, const Request& r, std::string target) {
  if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
  // A decoded name may hold line breaks; they must not split the header.
  for (char& c : target) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  w.header().set("Location", target);
  w.writeHeader(301);
}

// ---- Conditional requests (RFC 7232, section 6) -----------------------------

enum class Cond { None, True, False };

struct ModTime {
  int64_t seconds = 0;  // cut down to whole seconds
  bool zero = false;    // the start of 1970: no dates apply
};

ModTime modTimeOf(const struct stat& st) {
  return {static_cast<int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0};
}

bool isGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// A header's value, treating an empty one as absent.
std::optional<std::string_view> headerValue(const Request& r, std::string_view name) {
  auto v = r.headers.get(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Length of the entity tag at the front of s (W/"..." or "..."), 0 if none.
size_t entityTagLength(std::string_view s) {
  size_t i = s.substr(0, 2) == "W/" ? 2 : 0;
  if (i >= s.size() || s[i] != '"') return 0;
  for (++i; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return 0;
  }
  return 0;
}

// Whether an entity-tag list holds "*". We produce no tags, so "*" is the
// only member that can ever match; a malformed list ends the scan.
bool tagListHasStar(std::string_view v) {
  while (true) {
    v = text::trimBlanks(v);
    if (v.empty()) return false;
    if (v.front() == ',') {
      v.remove_prefix(1);
      continue;
    }
    if (v.front() == '*') return true;
    size_t n = entityTagLength(v);
    if (n == 0) return false;
    v.remove_prefix(n);
  }
}

Cond ifMatch(const Request& r) {
  auto v = headerValue(r, "If-Match");
  if (!v) return Cond::None;
  return tagListHasStar(*v) ? Cond::True : Cond::False;
}

Cond ifUnmodifiedSince(const Request& r, const ModTime& m) {
  auto v = headerValue(r, "If-Unmodified-Since");
  if (!v || m.zero) return Cond::None;
  auto date = parseHttpDate(*v);
  if (!date) return Cond::None;
  return m.seconds <= *date ? Cond::True : Cond::False;
}

// False means "matches": the client's copy is current.
Cond ifNoneMatch(const Request& r) {
  auto v = headerValue(r, "If-None-Match");
  if (!v) return Cond::None;
  return tagListHasStar(*v) ? Cond::False : Cond::True;
}

// False means "not modified".
Cond ifModifiedSince(const Request& r, const ModTime& m) {
  if (!isGetOrHead(r)) return Cond::None;
  auto v = headerValue(r, "If-Modified-Since");
  if (!v || m.zero) return Cond::None;
  auto date = parseHttpDate(*v);
  if (!date) return Cond::None;
  return m.seconds <= *date ? Cond::False : Cond::True;
}

Cond ifRange(const Request& r, const ModTime& m) {
  if (!isGetOrHead(r)) return Cond::None;
  auto v = headerValue(r, "If-Range");
  if (!v) return Cond::None;
  if (entityTagLength(*v) != 0 || m.zero) return Cond::False;  // no tag of ours can match
  auto date = parseHttpDate(*v);
  return date && *date == m.seconds ? Cond::True : Cond::False;
}

void writeNotModified(ResponseWriter& w) {
  w.header().remove("Content-Type");
  w.header().remove("Content-Length");
  w.writeHeader(304);
}

void setLastModified(ResponseWriter& w, const ModTime& m, FileCache::Entry* cached) {
  if (m.zero) return;
  if (!cached) {
    w.header().set("Last-Modified", formatHttpDate(m.seconds));
    return;
  }
  if (cached->lastModified.empty()) cached->lastModified = formatHttpDate(m.seconds);
  w.header().set("Last-Modified", cached->lastModified);
}

// Answers 412 or 304 when a precondition settles the request; otherwise
// leaves in `range` the "Range" value to honour.
Answered checkPreconditions(ResponseWriter& w, const Request& r, const ModTime& m, std::string& range) {
  Cond c = ifMatch(r);
  if (c == Cond::None) c = ifUnmodifiedSince(r, m);
  if (c == Cond::False) {
    w.writeHeader(412);
    return Answered::Yes;
  }
  switch (ifNoneMatch(r)) {
    case Cond::False:
      if (isGetOrHead(r)) {
        writeNotModified(w);
      } else {
        w.writeHeader(412);
      }
      return Answered::Yes;
    case Cond::None:
      if (ifModifiedSince(r, m) == Cond::False) {
        writeNotModified(w);
        return Answered::Yes;
      }
      break;
    case Cond::True:
      break;
  }
  range.clear();
  if (auto v = headerValue(r, "Range"); v && ifRange(r, m) != Cond::False) range = *v;
  return Answered::No;
}

// ---- File content ---------------------------------------------------------

// The type from the name's extension, else sniffed from the first bytes, after
// which the file is wound back; fails with the errno when that seek fails.
base::Result<std::string> contentTypeOf(int fd, std::string_view name) {
  std::string type = typeByExtension(extensionOf(name));
  if (!type.empty()) return type;
  char buf[kSniffLength];
  size_t have = 0;
  while (have < sizeof buf) {
    ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error sniffs what was read so far
    have += static_cast<size_t>(n);
  }
  type = sniffContentType(std::string_view(buf, have));
  if (::lseek(fd, 0, SEEK_SET) != 0) return base::fail("seek", errno);
  return type;
}

// The same for a file of the cache, remembered there: sniffed from its
// bytes, or read from its descriptor without moving the descriptor's offset.
const std::string& cachedContentType(FileCache::Entry& e, std::string_view name) {
  if (!e.typeName.empty() && e.typeName == name) return e.type;
  std::string type = typeByExtension(extensionOf(name));
  if (type.empty()) {
    std::string_view head = e.bytes;
    char buf[kSniffLength];
    if (!e.inMemory) head = std::string_view(buf, sys::preadFully(e.fd.get(), buf, sizeof buf, 0));
    type = sniffContentType(head.substr(0, kSniffLength));
  }
  e.type = std::move(type);
  e.typeName = name;
  return e.type;
}

// 30 random bytes as 60 lower-case hexadecimal digits.
std::string randomBoundary() {
  unsigned char bytes[30];
  size_t have = 0;
  while (have < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  if (have < sizeof bytes) {
    std::random_device rd;
    for (; have < sizeof bytes; ++have) bytes[have] = static_cast<unsigned char>(rd());
  }
  std::string out;
  for (unsigned char b : bytes) {
    out += text::hexDigitLower(b >> 4u);
    out += text::hexDigitLower(b);
  }
  return out;
}

// Sends count bytes of the file from offset: from memory when the cache
// holds them, else by sendFile. Returns the bytes sent.
int64_t sendPart(ResponseWriter& w, const OpenFile& f, int64_t offset, int64_t count) {
  if (const std::string* bytes = f.bytes())
    return w.writeLasting(std::string_view(*bytes).substr(size_t(offset), size_t(count))) ? count : 0;
  return w.sendFile(f.fd(), offset, count);
}

void sendWhole(ResponseWriter& w, const OpenFile& f, int64_t size, const std::string& type) {
  w.header().set("Content-Type", type);
  w.header().set("Accept-Ranges", "bytes");
  w.header().set("Content-Length", std::to_string(size));
  w.writeHeader(200);
  if (size > 0) sendPart(w, f, 0, size);
}

void sendOneRange(ResponseWriter& w, const OpenFile& f, int64_t size, const std::string& type,
                  const ByteRange& br) {
  w.header().set("Content-Type", type);
  w.header().set("Content-Range", contentRangeValue(br, size));
  w.header().set("Accept-Ranges", "bytes");
  w.header().set("Content-Length", std::to_string(br.length));
  w.writeHeader(206);
  sendPart(w, f, br.start, br.length);
}

// multipart/byteranges (RFC 7233, appendix A), parts in the order asked for.
void sendRanges(ResponseWriter& w, const OpenFile& f, int64_t size, const std::string& type,
                const std::vector<ByteRange>& ranges) {
  std::string boundary = randomBoundary();
  std::vector<std::string> heads;
  heads.reserve(ranges.size());
  std::string close = "\r\n--" + boundary + "--\r\n";
  int64_t length = static_cast<int64_t>(close.size());
  for (const ByteRange& br : ranges) {
    heads.push_back("\r\n--" + boundary + "\r\nContent-Range: " + contentRangeValue(br, size) +
                    "\r\nContent-Type: " + type + "\r\n\r\n");
    length += static_cast<int64_t>(heads.back().size()) + br.length;
  }
  w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.header().set("Accept-Ranges", "bytes");
  w.header().set("Content-Length", std::to_string(length));
  w.writeHeader(206);
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (!w.write(heads[i])) return;
    if (sendPart(w, f, ranges[i].start, ranges[i].length) < ranges[i].length) return;
  }
  // The last bytes of the answer: a client gone by now needs nothing more.
  (void)w.write(close);
}

void serveFileContent(ResponseWriter& w, const Request& r, const OpenFile& f, std::string_view name) {
  ModTime m = modTimeOf(f.status());
  int64_t size = static_cast<int64_t>(f.status().st_size);
  setLastModified(w, m, f.cached());
  std::string range;
  if (checkPreconditions(w, r, m, range) == Answered::Yes) return;
  std::string sniffedType;
  if (!f.cached()) {
    base::Result<std::string> sniffed = contentTypeOf(f.fd(), name);
    if (!sniffed) {
      writeError(w, "seeker can't seek", 500);
      return;
    }
    sniffedType = std::move(*sniffed);
  }
  const std::string& type = f.cached() ? cachedContentType(*f.cached(), name) : sniffedType;
  RangeResult rr = parseRanges(range, size);
  switch (rr.kind) {
    case RangeResult::Kind::Invalid:
      writeError(w, "invalid range", 416);
      return;
    case RangeResult::Kind::NoOverlap:
      w.header().set("Content-Range", "bytes */" + std::to_string(size));
      writeError(w, "invalid range: failed to overlap", 416);
      return;
    case RangeResult::Kind::Whole:
      sendWhole(w, f, size, type);
      return;
    case RangeResult::Kind::Ranges:
      if (rr.ranges.size() == 1) {
        sendOneRange(w, f, size, type, rr.ranges.front());
      } else {
        sendRanges(w, f, size, type, rr.ranges);
      }
      return;
  }
}

// ---- Directories ----------------------------------------------------------

void serveDirectory(ResponseWriter& w, const Request& r, const OpenFile& dir, const std::string& path) {
  base::Result<std::vector<sys::DirEntry>> entries = readDirEntries(dir.fd(), path);
  if (!entries) {
    sys::logLine("http: error reading directory: " + entries.error());
    writeError(w, "Error reading directory", 500);
    return;
  }
  ModTime m = modTimeOf(dir.status());
  if (ifModifiedSince(r, m) == Cond::False) {
    writeNotModified(w);
    return;
  }
  setLastModified(w, m, nullptr);
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  // The handler ends here either way; a client gone away is the connection's to notice.
  (void)w.write(listingBody(std::move(*entries)));
}

// ---- The fixed order: path -> open -> slash -> index -> answer --------------

std::string rootedPath(std::string_view path) {
  std::string rooted;
  rooted.reserve(path.size() + 1);
  if (path.empty() || path.front() != '/') rooted += '/';
  rooted += path;
  return rooted;
}

// On an event loop files go through the loop's cache; a pool thread opens
// them afresh (its thread may be gone soon, and with it a cache).
OpenFile openFile(const ResponseWriter& w, const std::string& path) {
  return w.onLoop() ? OpenFile::open(path, FileCache::forThisThread()) : OpenFile::open(path);
}

// urlPath: the decoded path the request names under root, as given.
void serveUnder(ResponseWriter& w, Request& r, const std::string& root, std::string_view urlPath,
                const std::string& name, bool canonicalSlash) {
  if (endsWith(urlPath, kIndexSuffix)) {
    localRedirect(w, r, "./");
    return;
  }
  std::string full = joinRoot(root, name);
  OpenFile f = openFile(w, full);
  if (f.error() != 0) {
    answerOpenError(w, f.error());
    return;
  }
  if (canonicalSlash) {
    bool slash = endsWith(urlPath, "/");
    if (f.isDir() && !slash) {
      localRedirect(w, r, lastSegment(urlPath) + "/");
      return;
    }
    if (!f.isDir() && slash) {
      localRedirect(w, r, "../" + lastSegment(urlPath));
      return;
    }
  }
  std::string typeName = lastSegment(name);
  if (f.isDir()) {
    std::string indexPath = joinRoot(full, kIndexSuffix);
    OpenFile index = openFile(w, indexPath);
    if (index.error() == 0) {
      f = std::move(index);
      full = std::move(indexPath);
      typeName = kIndexName;
    }
  }
  if (f.isDir()) {
    // A directory may hold a great many entries: never read one on an event
    // loop. The pool lists the directory opened here.
    auto dir = std::make_shared<OpenFile>(std::move(f));
    w.continueOnPool(r, [dir, full = std::move(full)](ResponseWriter& pool, Request& request) {
      serveDirectory(pool, request, *dir, full);
    });
  } else {
    serveFileContent(w, r, f, typeName);
  }
}

// Whether a ".." segment hides between "/" or "\" separators.
bool containsDotDot(std::string_view p) {
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = p.size();
    if (p.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string joinRoot(std::string_view root, std::string_view cleaned) {
  std::string_view base = root.empty() ? "." : root;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (cleaned == "/") return std::string(base);
  if (base == "/") return std::string(cleaned);
  std::string joined;
  joined.reserve(base.size() + cleaned.size());
  joined += base;
  joined += cleaned;
  return joined;
}

void serveFileTree(ResponseWriter& w, Request& r, const std::string& root, std::string_view path) {
  std::string urlPath = rootedPath(path);
  serveUnder(w, r, root, urlPath, cleanRootedPath(urlPath), true);
}

Handler makeFileServer(std::string root) {
  return [root = std::move(root)](ResponseWriter& w, Request& r) { serveFileTree(w, r, root, r.path); };
}

void serveSingleFile(ResponseWriter& w, Request& r, const std::string& dir, const std::string& name) {
  if (containsDotDot(r.path)) {
    writeError(w, "invalid URL path", 400);
    return;
  }
  serveUnder(w, r, dir, rootedPath(r.path), cleanRootedPath(name), false);
}

}  // namespace http
