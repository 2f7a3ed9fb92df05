#include "static/content_type.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <sstream>

namespace http {
namespace {

constexpr std::pair<const char*, const char*> kBuiltIn[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Text types from the host database name no charset; our text is UTF-8.
std::string withCharset(std::string_view type) {
  std::string t(type);
  std::string lower = toLower(t);
  if (lower.starts_with("text/") && lower.find("charset=") == std::string::npos) {
    t += "; charset=utf-8";
  }
  return t;
}

std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// The whole file, read through a close-on-exec descriptor; false when it
// can't be opened.
[[nodiscard]] bool readWholeFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

MimeDbPaths defaultMimeDbPaths() {
  return {{"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
          {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
           "/etc/httpd/conf/mime.types"}};
}

ContentTypeTable::ContentTypeTable() {
  for (const auto& [ext, type] : kBuiltIn) types_.emplace(ext, type);
}

void ContentTypeTable::loadHostDb(const MimeDbPaths& paths) {
  for (const std::string& file : paths.globs2) {
    if (readGlobs2(file)) return;
  }
  for (const std::string& file : paths.mimeTypes) readMimeTypes(file);
}

void ContentTypeTable::setFromDb(std::string ext, std::string_view type) {
  types_[std::move(ext)] = withCharset(type);
}

// Lines "weight:type:glob[:flags...]". The file is sorted by weight, highest
// first, so the first type seen for an extension is the one to keep; an
// extension we already know (built-in ones too) keeps its type.
bool ContentTypeTable::readGlobs2(const std::string& file) {
  std::string text;
  if (!readWholeFile(file, text)) return false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string_view> fields = splitOn(line, ':');
    if (fields.size() < 3 || fields[1].empty()) continue;
    std::string_view glob = fields[2];
    // Only plain "*.ext" patterns name an extension.
    if (glob.size() < 3 || glob.substr(0, 2) != "*.") continue;
    std::string_view ext = glob.substr(1);
    if (ext.find_first_of("*?[") != std::string_view::npos) continue;
    if (types_.count(std::string(ext)) != 0) continue;
    setFromDb(std::string(ext), fields[1]);
  }
  return true;
}

// Lines "type ext ext ..."; "#" starts a comment. Later entries replace
// earlier ones, built-in ones included.
void ContentTypeTable::readMimeTypes(const std::string& file) {
  std::string text;
  if (!readWholeFile(file, text)) return;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string type;
    if (!(words >> type) || type[0] == '#') continue;
    std::string ext;
    while (words >> ext) {
      if (ext[0] == '#') break;
      setFromDb("." + ext, type);
    }
  }
}

std::string ContentTypeTable::lookup(std::string_view ext) const {
  if (ext.empty()) return {};
  auto it = types_.find(std::string(ext));
  if (it != types_.end()) return it->second;
  it = types_.find(toLower(ext));
  if (it != types_.end()) return it->second;
  return {};
}

std::string typeByExtension(std::string_view ext) {
  static ContentTypeTable table;
  static std::once_flag loaded;
  std::call_once(loaded, [] { table.loadHostDb(defaultMimeDbPaths()); });
  return table.lookup(ext);
}

std::string_view extensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // A "." before the last "/" belongs to a directory, not to the file.
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos && slash > dot) return {};
  return name.substr(dot);
}

}  // namespace http
