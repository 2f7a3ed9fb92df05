// Content types by file-name extension: a built-in table, extended once from
// the host's MIME database.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace http {

// Where the host's MIME database is looked for.
struct MimeDbPaths {
  // Shared-MIME-info "globs2" files; only the first that opens is read.
  std::vector<std::string> globs2;
  // Apache-style "mime.types" files; read, each that exists, when no globs2 opened.
  std::vector<std::string> mimeTypes;
};

// The host's standard locations.
MimeDbPaths defaultMimeDbPaths();

class ContentTypeTable {
 public:
  // Holds the built-in table only.
  ContentTypeTable();

  // Adds the host database found at `paths` to the table.
  void loadHostDb(const MimeDbPaths& paths);

  // The type for an extension such as ".mp4" (dot included): first looked up
  // as given, then in lower case. Empty when unknown.
  std::string lookup(std::string_view ext) const;

 private:
  [[nodiscard]] bool readGlobs2(const std::string& file);  // false when it can't be read
  void readMimeTypes(const std::string& file);
  void setFromDb(std::string ext, std::string_view type);

  std::unordered_map<std::string, std::string> types_;
};

// The process-wide table: the host database is read at the first call
// (thread-safe); afterwards the table is only read.
std::string typeByExtension(std::string_view ext);

// The extension of a file name: from its last "." to the end, "" if none.
std::string_view extensionOf(std::string_view name);

}  // namespace http
