// The multipart/form-data reader (RFC 7578 over the framing of RFC 2046
// §5.1): reads a whole form from a request body in bounded buffers, keeps
// plain values and small files in memory and spills larger files to
// temporary files that live as long as the Form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/message.h"
#include "sys/unique_fd.h"

namespace http {

// ---- Limits of a form, and why they are what they are ----------------------

// File content one form keeps in memory; a file that doesn't fit in what is
// left goes to a temporary file. Every form being read may hold this much at
// once, so it is sized for many uploads in flight (a hundred stay within
// about 3 GiB) while the small files of an ordinary form never touch the
// disk. The upload's own file goes straight to its place and never counts.
inline constexpr int64_t kFormMemoryBytes = int64_t(32) << 20;
// What values, field names and part headers may add on top of that: more
// than any form a browser or script sends beside its files, small beside the
// file allowance, so a form of many tiny parts can't grow memory unbounded.
inline constexpr int64_t kFormCountedMargin = int64_t(10) << 20;
// Parts in one form: far above the handful a real form has, so a form of a
// million empty parts is refused before its bookkeeping adds up.
inline constexpr int kMaxFormParts = 1000;
// Header lines of one part, and of all file parts together: a part has a
// few; the bound keeps a flood of tiny lines from costing a field each.
inline constexpr int kMaxPartHeaderLines = 10000;
// What each part costs against the counted bound on top of its names and
// bytes: about what a part's bookkeeping (header map, vectors) takes, so
// that empty parts count as what they occupy.
inline constexpr int64_t kPartAllowance = 1024;
// File bytes in memory are kept as pieces of at most this size: growing one
// buffer would hold the old and the new copy at once, twice the content,
// and 1 MiB pieces make the piece list itself negligible.
inline constexpr size_t kMemoryPiece = size_t(1) << 20;

// The bytes of one uploaded file: in memory, or in a temporary file of its
// own that has no name in the temporary directory (so nothing is left there
// whatever becomes of the process), opened O_CLOEXEC and closed when this
// object is destroyed. Move-only.
class FileContent {
 public:
  FileContent() = default;
  FileContent(FileContent&& other) noexcept;
  FileContent& operator=(FileContent&& other) noexcept;
  FileContent(const FileContent&) = delete;
  FileContent& operator=(const FileContent&) = delete;
  ~FileContent();

  bool spilled() const { return fd_.valid(); }
  int64_t memoryBytes() const;  // bytes held in memory: 0 once spilled
  int fd() const { return fd_.get(); }                        // -1 while in memory
  // "<dir>/multipart-XXXXXX", the file's place as failure texts name it
  // (no such entry exists); empty while in memory.
  const std::string& path() const { return path_; }
  int64_t size() const { return size_; }

  // Appends to memory, or to the temporary file once spilled.
  base::Status append(std::string_view bytes);
  // Creates the temporary file in dir, moves the bytes held so far into it;
  // later appends go there.
  base::Status spill(const std::string& dir);
  // Writes the whole content to fd at its current offset: from a spilled file
  // by copy_file_range, else sendfile, else read/write; from memory by
  // write. fdName names fd in the failure text ("write <fdName>: <reason>").
  base::Status copyTo(int fd, std::string_view fdName) const;

 private:
  void release();

  base::Status writeMemory(int fd, std::string_view name) const;

  std::vector<std::string> memory_;  // pieces of at most kMemoryPiece
  std::string path_;
  sys::UniqueFd fd_;
  int64_t size_ = 0;
};

struct FormFile {
  std::string fieldName;
  // The client's name ("filename*" when it decodes, else "filename"),
  // reduced by reduceFileName. Never empty; may be "/" or "." or "..", and
  // may hold a NUL byte from a %00 escape: the caller must refuse those.
  std::string fileName;
  Headers headers;  // the part's own header fields
  int64_t size = 0;
  FileContent content;
  // The content went to the DirectFile sink of the caller: `content` is empty.
  bool direct = false;

  base::Status copyTo(int fd, std::string_view fdName = "destination") const { return content.copyTo(fd, fdName); }
};

struct Form {
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, std::vector<FormFile>> files;  // in arrival order per field
};

struct FormLimits {
  // File content held in memory over the whole form; a file that does not
  // fit in what is left goes to a temporary file.
  int64_t memoryBytes = kFormMemoryBytes;
  // Plain values, field names, the header bytes of every part and
  // kPartAllowance per part are counted over the whole form against
  // memoryBytes plus this margin: what a form keeps in memory stays near
  // its in-memory allowance whatever its parts are.
  int64_t countedMargin = kFormCountedMargin;
  int maxParts = kMaxFormParts;
  // Header lines of one part, and of all file parts together.
  int maxHeaderLines = kMaxPartHeaderLines;

  int64_t countedBytes() const { return memoryBytes + countedMargin; }
};

// The content of the form's first file part of one field can go straight to
// the caller, to be written where it is to be kept, so no copy of it is held
// in memory or in a temporary file. `open` is asked once, when the header of
// that part has been read: it gives a sink for the content, or an empty
// function to keep the part like any other. A sink that returns false takes
// no more bytes (the caller keeps its reason) and the form is read on to its
// end, so a broken form is still told as one.
using ContentSink = std::function<bool(std::string_view)>;
struct DirectFile {
  std::string field;
  std::function<ContentSink(const FormFile& part)> open;
};

// Reads the whole form from r.body into form. On failure form is left empty
// (its temporary files removed) and the failure's text is one of:
//   "request Content-Type isn't multipart/form-data"
//   "no multipart boundary param in Content-Type"
//   "multipart: message too large"
//   "multipart: NextPart: <reason>"  (unexpected EOF, the body's read error,
//                                     malformed MIME header line, ...)
//   "open <tmpdir>/multipart-XXXXXX: <reason>", "write <tmpdir>/multipart-XXXXXX: <reason>"
// Parts without a form-data disposition or without a name are read and
// dropped. A part with a non-empty file name is a file, any other a value.
// Temporary files go to $TMPDIR, or /tmp when it is unset or empty.
base::Status readMultipartForm(Request& r, const FormLimits& limits, Form& form,
                               const DirectFile* direct = nullptr);

// The last path element: trailing "/" dropped, then everything up to and
// including the last "/". "" stays "", a name of only "/" gives "/";
// backslash and every other byte are kept as they are.
std::string reduceFileName(std::string_view clientName);

}  // namespace http
