#include "form/multipart.h"

#include <fcntl.h>
#include <string.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "form/media_type.h"
#include "sys/error_text.h"
#include "text/ascii.h"

namespace http {

// ---------------------------------------------------------------------------
// FileContent

namespace {

base::Failure failure(std::string_view op, std::string_view name, int err) {
  return base::fail(sys::fsErrorText(op, name, err), err);
}

// Writes all n bytes to fd; `name` names fd in the failure text.
base::Status writeAll(int fd, const char* p, size_t n, std::string_view name) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return failure("write", name, w < 0 ? errno : EIO);
    p += w;
    n -= size_t(w);
  }
  return {};
}

// The errors after which a kernel copy path is simply not available for this
// pair of files, and the next, plainer path is tried.
bool unsupported(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF;
}

}  // namespace

FileContent::FileContent(FileContent&& other) noexcept
    : memory_(std::move(other.memory_)),
      path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      size_(std::exchange(other.size_, 0)) {
  other.path_.clear();
  other.memory_.clear();
}

FileContent& FileContent::operator=(FileContent&& other) noexcept {
  if (this != &other) {
    release();
    memory_ = std::move(other.memory_);
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
    size_ = std::exchange(other.size_, 0);
    other.path_.clear();
    other.memory_.clear();
  }
  return *this;
}

FileContent::~FileContent() { release(); }

void FileContent::release() {
  fd_.reset();
  path_.clear();
}

int64_t FileContent::memoryBytes() const {
  int64_t total = 0;
  for (const std::string& piece : memory_) total += int64_t(piece.size());
  return total;
}

base::Status FileContent::writeMemory(int fd, std::string_view name) const {
  for (const std::string& piece : memory_) {
    base::Status written = writeAll(fd, piece.data(), piece.size(), name);
    if (!written) return written;
  }
  return {};
}

base::Status FileContent::append(std::string_view bytes) {
  const int64_t appended = int64_t(bytes.size());
  if (!fd_.valid()) {
    while (!bytes.empty()) {
      if (memory_.empty() || memory_.back().size() == kMemoryPiece) memory_.emplace_back();
      std::string& piece = memory_.back();
      size_t take = std::min(bytes.size(), kMemoryPiece - piece.size());
      // Small files stay small; a piece that fills up is sized once.
      if (piece.capacity() < piece.size() + take && piece.size() + take > kMemoryPiece / 4)
        piece.reserve(kMemoryPiece);
      piece.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
    }
  } else if (base::Status written = writeAll(fd_.get(), bytes.data(), bytes.size(), path_); !written) {
    return written;
  }
  size_ += appended;
  return {};
}

namespace {

// A file in dir that has no name there, so that not even a crash can leave
// it behind: O_TMPFILE, or where the file system lacks that, a named file
// unlinked at once. -1 with errno set on failure.
int openUnnamed(const std::string& name) {
  std::string dir = name.substr(0, name.rfind('/'));
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::vector<char> tmpl(name.begin(), name.end());
  tmpl.push_back('\0');
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(tmpl.data());
  return fd;
}

}  // namespace

base::Status FileContent::spill(const std::string& dir) {
  if (fd_.valid()) return {};
  std::string name = dir + "/multipart-XXXXXX";
  int fd = openUnnamed(name);
  if (fd < 0) return failure("open", name, errno);
  fd_.reset(fd);
  path_ = std::move(name);
  if (base::Status written = writeMemory(fd_.get(), path_); !written) return written;
  std::vector<std::string>().swap(memory_);
  return {};
}

base::Status FileContent::copyTo(int out, std::string_view fdName) const {
  if (!fd_.valid()) return writeMemory(out, fdName);
  // Offsets of our own, so the spilled file's position never matters.
  off_t off = 0;
  enum { kCopyRange, kSendfile, kReadWrite } how = kCopyRange;
  while (off < size_) {
    size_t want = size_t(std::min<int64_t>(size_ - off, 1 << 30));
    ssize_t n;
    if (how == kCopyRange) {
      n = ::copy_file_range(fd_.get(), &off, out, nullptr, want, 0);
    } else if (how == kSendfile) {
      n = ::sendfile(out, fd_.get(), &off, want);
    } else {
      char buf[64 * 1024];
      n = ::pread(fd_.get(), buf, std::min(want, sizeof buf), off);
      if (n < 0 && errno != EINTR) return failure("read", path_, errno);
      if (n > 0) {
        if (base::Status written = writeAll(out, buf, size_t(n), fdName); !written) return written;
        off += n;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && how != kReadWrite && unsupported(errno)) {
      how = how == kCopyRange ? kSendfile : kReadWrite;
      continue;
    }
    if (n < 0) return failure("write", fdName, errno);
    if (n == 0) return failure("read", path_, EIO);  // the temporary file shrank under us
  }
  return {};
}

// ---------------------------------------------------------------------------
// The framing: delimiters, boundary lines, header lines.

namespace {

const char kNotMultipart[] = "request Content-Type isn't multipart/form-data";
const char kNoBoundary[] = "no multipart boundary param in Content-Type";
const char kTooLarge[] = "multipart: message too large";
const char kNextPart[] = "multipart: NextPart: ";

// Body bytes are received into one buffer of this size. Reading up to
// 1 MiB at a time lets one receive take all that has queued on the socket
// and one write store it; with 64 KiB reads a large upload was a third
// slower (bench/README.md).
constexpr size_t kBufferBytes = size_t(1) << 20;
// A boundary line (delimiter, transport padding, line break) longer than
// this is refused: padding is unbounded in the grammar, but no client
// sends more than a few blanks.
constexpr size_t kBoundaryLineBytes = 64 * 1024;

using Sink = std::function<bool(std::string_view)>;

enum class Next { Part, End, Failed };
enum class LineResult { Ok, TooLong, Failed };

// Reads the body through one buffer and cuts it at the delimiters of
// RFC 2046 §5.1.1: CRLF "--" boundary, then either "--" (the close) or
// transport padding (spaces, tabs) and a line break. Every body byte is
// searched once (memmem, linear) and a delimiter split across reads is found
// because the last delimiter-1 bytes stay in the buffer between reads.
class PartScanner {
 public:
  PartScanner(Body& body, std::string_view boundary)
      : body_(body),
        dash_("--" + std::string(boundary)),
        lineLimit_(std::max(kBoundaryLineBytes, 2 * dash_.size() + 4096)),
        size_(std::max(kBufferBytes, lineLimit_)),
        buf_(new char[size_]) {  // not zeroed: only received bytes are read
    // A virtual line break before the body lets a boundary on the first line
    // match the same pattern as one after a preamble.
    buf_[0] = '\n';
    end_ = 1;
  }

  const std::string& error() const { return error_; }

  // Skips the preamble and the first boundary line. Its line break sets the
  // one expected before every later delimiter: a client that ends that line
  // with a bare LF is taken to frame the whole body with LF.
  Next start() {
    Next n = scanTo("\n" + dash_, nullptr);
    delim_ = (lastBreakLf_ ? "\n" : "\r\n") + dash_;
    return n;
  }

  // Streams the current part's content into sink up to the next delimiter.
  Next content(const Sink& sink) {
    if (std::optional<Next> n = bareDelimiter()) return *n;
    return scanTo(delim_, sink);
  }

  // One header line (CRLF or LF ended) without its line break. *raw is the
  // bytes taken, break included; more than maxBytes of them is TooLong.
  LineResult readLine(std::string& line, int64_t maxBytes, size_t* raw) {
    line.clear();
    for (;;) {
      const char* p = buf_.get() + start_;
      size_t n = end_ - start_;
      const char* nl = static_cast<const char*>(memchr(p, '\n', n));
      size_t take = nl ? size_t(nl - p) + 1 : n;
      if (int64_t(line.size() + take) > maxBytes) return LineResult::TooLong;
      line.append(p, take);
      start_ += take;
      if (nl) {
        *raw = line.size();
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return LineResult::Ok;
      }
      if (fill() <= 0) return LineResult::Failed;
    }
  }

 private:
  enum class Tail { Part, Close, NotBoundary, NeedMore, TooLong };

  // What follows a "--boundary" that starts at lineStart and ends at q;
  // *after is the first byte past its line. Only the line's first
  // lineLimit_ bytes are looked at.
  Tail tail(size_t lineStart, size_t q, size_t* after) {
    const char* b = buf_.get();
    const size_t end = std::min(end_, lineStart + lineLimit_);
    // The bytes seen so far don't settle it.
    auto ranOut = [&] {
      if (end_ - lineStart >= lineLimit_) return Tail::TooLong;
      return eof_ ? Tail::NotBoundary : Tail::NeedMore;
    };
    if (q < end && b[q] == '-') {
      if (q + 1 >= end) return ranOut();
      if (b[q + 1] != '-') return Tail::NotBoundary;
      *after = q + 2;  // what follows the close is epilogue
      return Tail::Close;
    }
    size_t i = q;
    while (i < end && (b[i] == ' ' || b[i] == '\t')) ++i;
    if (i >= end) return ranOut();
    if (b[i] == '\n') {
      lastBreakLf_ = true;
      *after = i + 1;
      return Tail::Part;
    }
    if (b[i] != '\r') return Tail::NotBoundary;
    if (i + 1 >= end) return ranOut();
    if (b[i + 1] != '\n') return Tail::NotBoundary;
    lastBreakLf_ = false;
    *after = i + 2;
    return Tail::Part;
  }

  // A part whose header block ends right at the next boundary line ("--b" with
  // no line break of its own left before it) has empty content.
  std::optional<Next> bareDelimiter() {
    for (;;) {
      size_t have = end_ - start_;
      size_t cmp = std::min(have, dash_.size());
      if (memcmp(buf_.get() + start_, dash_.data(), cmp) != 0) return std::nullopt;
      if (have >= dash_.size()) {
        size_t after = 0;
        Tail t = tail(start_, start_ + dash_.size(), &after);
        if (t == Tail::NotBoundary || t == Tail::TooLong) return std::nullopt;
        if (t != Tail::NeedMore) {
          start_ = after;
          return t == Tail::Part ? Next::Part : Next::End;
        }
      }
      if (eof_ || full()) return std::nullopt;  // scanTo reports what went wrong
      if (fill() < 0) return Next::Failed;
    }
  }

  Next scanTo(const std::string& delim, const Sink& sink) {
    size_t from = start_;  // bytes before this are known not to start a delimiter
    for (;;) {
      const char* b = buf_.get();
      const void* hit = from < end_ ? memmem(b + from, end_ - from, delim.data(), delim.size()) : nullptr;
      size_t keep;  // emit everything before this, keep the rest for the next read
      if (hit) {
        size_t pos = size_t(static_cast<const char*>(hit) - b), after = 0;
        Tail t = tail(pos, pos + delim.size(), &after);
        if (t == Tail::NotBoundary) {
          from = pos + 1;
          continue;
        }
        if (!emit(sink, pos)) return Next::Failed;
        if (t == Tail::TooLong) {
          error_ = "boundary line too long";
          return Next::Failed;
        }
        if (t != Tail::NeedMore) {
          start_ = after;
          return t == Tail::Part ? Next::Part : Next::End;
        }
        keep = pos;
      } else {
        keep = std::max(start_, end_ >= delim.size() ? end_ - delim.size() + 1 : 0);
        if (!emit(sink, keep)) return Next::Failed;
      }
      from = std::max(from, keep);
      if (full()) {
        error_ = "boundary line too long";
        return Next::Failed;
      }
      size_t shift = start_;
      int r = fill();
      if (r <= 0) return Next::Failed;
      from -= shift;
    }
  }

  bool emit(const Sink& sink, size_t upto) {
    if (upto <= start_) return true;
    std::string_view bytes(buf_.get() + start_, upto - start_);
    start_ = upto;
    return !sink || sink(bytes);
  }

  bool full() const { return start_ == 0 && end_ == size_; }

  // Moves the unread bytes to the front and reads more: 1 with new bytes, 0
  // at the end of the body, -1 on a read failure (both set error_).
  int fill() {
    if (eof_) {
      error_ = "unexpected EOF";
      return 0;
    }
    if (start_ > 0) {
      memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    size_t room = size_ - end_;
    ssize_t n = body_.read(buf_.get() + end_, room);
    if (n < 0 || size_t(n) > room) {
      error_ = body_.error().empty() ? "read error" : body_.error();
      return -1;
    }
    if (n == 0) {
      eof_ = true;
      error_ = "unexpected EOF";
      return 0;
    }
    end_ += size_t(n);
    return 1;
  }

  Body& body_;
  std::string dash_;   // "--" boundary
  std::string delim_;  // line break + dash_, after the first boundary line
  size_t lineLimit_;  // of a boundary line
  size_t size_;       // of buf_
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  bool lastBreakLf_ = false;
  std::string error_;
};

// ---------------------------------------------------------------------------
// The form: parts, their headers, the limits.

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

class FormReader {
 public:
  FormReader(Body& body, std::string_view boundary, const FormLimits& limits, Form& form,
             const DirectFile* direct)
      : scan_(body, boundary), limits_(limits), form_(form), direct_(direct) {}

  base::Status run() {
    Next n = scan_.start();
    while (n == Next::Part) n = readPart();
    if (n == Next::End) return {};
    return base::fail(error_.empty() ? kNextPart + scan_.error() : error_);
  }

 private:
  struct Fields {
    std::vector<Headers::Field> list;
    int lines = 0;
  };

  Next fail(std::string text) {
    error_ = std::move(text);
    return Next::Failed;
  }

  // For a sink: whether the step went well, keeping its failure's text.
  bool noted(const base::Status& step) {
    if (!step) error_ = step.error();
    return step.ok();
  }

  bool charge(int64_t bytes) {
    counted_ += bytes;
    return counted_ <= limits_.countedBytes();
  }

  Next readPart() {
    if (++parts_ > limits_.maxParts || !charge(kPartAllowance)) return fail(kTooLarge);
    Fields fields;
    if (Next n = readHeaders(fields); n != Next::Part) return n;
    Headers headers;
    for (const auto& [name, value] : fields.list) headers.add(name, value);

    std::optional<MediaType> disp;
    if (auto v = headers.get("Content-Disposition")) disp = parseDisposition(*v);
    std::string name = disp && disp->type == "form-data" ? disp->params["name"] : "";
    if (name.empty()) return scan_.content(nullptr);
    if (!charge(int64_t(name.size()))) return fail(kTooLarge);
    std::string fileName = disp->params["filename"];
    if (fileName.empty()) return readValue(name);
    fileHeaderLines_ += fields.lines;
    if (fileHeaderLines_ > limits_.maxHeaderLines) return fail(kTooLarge);
    FormFile file;
    file.fieldName = name;
    file.fileName = reduceFileName(fileName);
    file.headers = std::move(headers);
    return readFile(std::move(file));
  }

  // MIME header fields (RFC 5322 §2.2) up to the empty line; folded lines are
  // joined to their field with one space.
  Next readHeaders(Fields& out) {
    std::string line;
    for (;;) {
      size_t raw = 0;
      switch (scan_.readLine(line, limits_.countedBytes() - counted_, &raw)) {
        case LineResult::TooLong: return fail(kTooLarge);
        case LineResult::Failed: return Next::Failed;
        case LineResult::Ok: break;
      }
      charge(int64_t(raw));
      if (line.empty()) return Next::Part;
      if (++out.lines > limits_.maxHeaderLines) return fail(kTooLarge);
      if (!addHeaderLine(line, out)) return fail(std::string(kNextPart) + "malformed MIME header line");
    }
  }

  static bool addHeaderLine(std::string_view line, Fields& out) {
    if (line.front() == ' ' || line.front() == '\t') {
      if (out.list.empty()) return false;
      std::string& value = out.list.back().second;
      std::string_view more = text::trimBlanks(line);
      if (!more.empty()) {
        if (!value.empty()) value += ' ';
        value += more;
      }
      return true;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), [](char c) { return text::isTokenChar(static_cast<unsigned char>(c)); }))
      return false;
    out.list.emplace_back(std::string(name), std::string(text::trimBlanks(line.substr(colon + 1))));
    return true;
  }

  Next readValue(const std::string& name) {
    std::string value;
    Next n = scan_.content([&](std::string_view bytes) {
      if (!charge(int64_t(bytes.size()))) {
        error_ = kTooLarge;
        return false;
      }
      value.append(bytes);
      return true;
    });
    if (n != Next::Failed) form_.values[name].push_back(std::move(value));
    return n;
  }

  // Content stays in memory while the in-memory total of the form's files
  // stays within memoryBytes; past that this file moves to a temporary file
  // and the allowance is left for later, smaller files.
  Next readFile(FormFile file) {
    if (direct_ && !directAsked_ && file.fieldName == direct_->field) {
      directAsked_ = true;
      if (ContentSink sink = direct_->open(file)) return readDirect(std::move(file), sink);
    }
    Next n = scan_.content([&](std::string_view bytes) {
      FileContent& c = file.content;
      if (!c.spilled() && fileMemory_ + c.size() + int64_t(bytes.size()) > limits_.memoryBytes &&
          !noted(c.spill(tempDir())))
        return false;
      return noted(c.append(bytes));
    });
    if (n == Next::Failed) return n;
    if (!file.content.spilled()) fileMemory_ += file.content.size();
    file.size = file.content.size();
    std::string field = file.fieldName;
    form_.files[field].push_back(std::move(file));
    return n;
  }

  // Content handed to the caller's sink, uncounted: it is never held here.
  Next readDirect(FormFile file, const ContentSink& sink) {
    bool taking = true;
    Next n = scan_.content([&](std::string_view bytes) {
      file.size += int64_t(bytes.size());
      if (taking) taking = sink(bytes);
      return true;
    });
    if (n == Next::Failed) return n;
    file.direct = true;
    std::string field = file.fieldName;
    form_.files[field].push_back(std::move(file));
    return n;
  }

  PartScanner scan_;
  const FormLimits& limits_;
  Form& form_;
  const DirectFile* direct_;
  bool directAsked_ = false;
  int64_t counted_ = 0;
  int64_t fileMemory_ = 0;
  int parts_ = 0;
  int fileHeaderLines_ = 0;
  std::string error_;  // set by the form's own checks; else the scanner's text is used
};

}  // namespace

base::Status readMultipartForm(Request& r, const FormLimits& limits, Form& form, const DirectFile* direct) {
  form = Form{};
  std::optional<MediaType> type;
  if (auto v = r.headers.get("Content-Type")) type = parseMediaType(*v);
  if (!type || type->type != "multipart/form-data") return base::fail(kNotMultipart);
  std::string boundary = type->params["boundary"];
  if (boundary.empty()) return base::fail(kNoBoundary);
  FormReader reader(*r.body, boundary, limits, form, direct);
  base::Status read = reader.run();
  if (!read) form = Form{};  // removes every temporary file made so far
  return read;
}

std::string reduceFileName(std::string_view clientName) {
  size_t last = clientName.find_last_not_of('/');
  if (last == std::string_view::npos) return clientName.empty() ? "" : "/";
  std::string_view name = clientName.substr(0, last + 1);
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

}  // namespace http
