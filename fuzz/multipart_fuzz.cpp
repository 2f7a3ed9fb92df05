// The multipart form reader over an in-memory body: the input's first line
// is the boundary, the rest the body, served in pieces of varying size.
// Small memory limits make files spill to temporary files, which must all be
// gone once the form is.
#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "form/multipart.h"

namespace {

class PieceBody : public http::Body {
 public:
  PieceBody(std::string_view data, size_t seed) : data_(data), seed_(seed) {}
  ssize_t read(char* buf, size_t n) override {
    // Piece sizes cycle through a few small and large ones, so delimiters
    // and header lines fall across reads at many offsets.
    static constexpr size_t kPieces[] = {1, 7, 64, 3, 4096, 2, 513, 65536};
    size_t piece = kPieces[(seed_ + calls_++) % std::size(kPieces)];
    size_t take = std::min({n, piece, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return ssize_t(take);
  }
  const std::string& error() const override { return error_; }
  int64_t declaredLength() const override { return int64_t(data_.size()); }

 private:
  std::string_view data_;
  size_t seed_;
  size_t pos_ = 0;
  size_t calls_ = 0;
  std::string error_;
};

const std::string& privateTempDir() {
  static const std::string dir = [] {
    // Under the TMPDIR we were started with (fuzz/run.sh gives one below
    // out/), so directories left by killed fuzzing processes are easy to find.
    const char* base = std::getenv("TMPDIR");
    std::string name = std::string(base && *base ? base : "/tmp") + "/tarnwell-fuzz-multipart-XXXXXX";
    std::vector<char> tmpl(name.begin(), name.end());
    tmpl.push_back('\0');
    if (!::mkdtemp(tmpl.data())) std::abort();
    ::setenv("TMPDIR", tmpl.data(), 1);
    std::atexit([] { ::rmdir(privateTempDir().c_str()); });
    return std::string(tmpl.data());
  }();
  return dir;
}

bool dirIsEmpty(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) std::abort();
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
  }
  ::closedir(d);
  return empty;
}

// A boundary that is not a plain token goes in a quoted string.
std::string contentType(std::string_view boundary) {
  std::string quoted = "\"";
  for (char c : boundary) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "multipart/form-data; boundary=" + quoted + "\"";
}

// Every file of a form read without error holds exactly its size in bytes.
void checkFiles(const http::Form& form) {
  for (const auto& [field, files] : form.files) {
    for (const http::FormFile& f : files) {
      if (f.fileName.empty() || f.size != f.content.size()) std::abort();
      if (!f.content.spilled() && f.content.memoryBytes() != f.size) std::abort();
      int out = ::memfd_create("copy", MFD_CLOEXEC);
      if (out < 0) std::abort();
      if (!f.copyTo(out) || ::lseek(out, 0, SEEK_END) != f.size) std::abort();
      ::close(out);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& tmp = privateTempDir();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string_view boundary = in.substr(0, nl);
  if (!boundary.empty() && boundary.back() == '\r') boundary.remove_suffix(1);

  PieceBody body(in.substr(nl + 1), size);
  http::Request r;
  r.method = "POST";
  r.headers.set("Content-Type", contentType(boundary));
  r.body = &body;
  http::FormLimits limits;
  limits.memoryBytes = 100;
  limits.countedMargin = 64 * 1024;
  limits.maxParts = 50;
  limits.maxHeaderLines = 40;
  {
    http::Form form;
    base::Status read = http::readMultipartForm(r, limits, form);
    if (read) {
      checkFiles(form);
    } else if (read.error().empty() || !form.values.empty() || !form.files.empty()) {
      std::abort();  // a failure says why and leaves nothing behind
    }
  }
  if (!dirIsEmpty(tmp)) std::abort();
  return 0;
}
