#include "static/content_type.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

std::string fixture(const char* name) { return std::string(TARNWELL_SOURCE_DIR) + "/tests/fixtures/static/" + name; }

TEST(ContentType, BuiltInTableAndCase) {
  http::ContentTypeTable table;
  const std::pair<const char*, const char*> cases[] = {
      {".html", "text/html; charset=utf-8"},
      {".HTML", "text/html; charset=utf-8"},  // exact first, then lower case
      {".Js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
      {".avif", "image/avif"},
      {".mp4", ""},  // not built in: only the host database knows it
      {"", ""},
      {".", ""},
  };
  for (const auto& [ext, type] : cases) EXPECT_EQ(table.lookup(ext), type) << ext;
}

TEST(ContentType, Globs2FirstLineWinsAndOnlyPlainExtensions) {
  http::ContentTypeTable table;
  table.loadHostDb({{fixture("missing-globs2"), fixture("globs2")}, {fixture("mime.types.first")}});
  const std::pair<const char*, const char*> cases[] = {
      {".mp4", "video/mp4"},
      {".dup", "application/x-first"},           // the higher weight comes first and stays
      {".html", "text/html; charset=utf-8"},     // built-in entries keep their type
      {".txt", "text/plain; charset=utf-8"},     // text types get our charset
      {".md", "text/markdown; charset=utf-8"},
      {".MD", "text/markdown; charset=utf-8"},
      {".C", "text/x-c++src; charset=utf-8"},    // exact spelling first
      {".c", "text/x-csrc; charset=utf-8"},
      {".csvl", "text/csv; charset=latin1"},     // a charset already given is kept
      {".tail", "application/x-tail"},           // flags after the glob
      {".so.1", ""},                             // globs with wildcards name no extension
      {".gz", ""},
      {".*", ""},
      {".", ""},
      {".avi", ""},                              // mime.types is not read once a globs2 opened
  };
  for (const auto& [ext, type] : cases) EXPECT_EQ(table.lookup(ext), type) << ext;
}

TEST(ContentType, MimeTypesFilesWhenNoGlobs2Opens) {
  http::ContentTypeTable table;
  table.loadHostDb({{fixture("missing-globs2")},
                    {fixture("mime.types.first"), fixture("missing.types"), fixture("mime.types.second")}});
  const std::pair<const char*, const char*> cases[] = {
      {".avi", "application/x-later-avi"},     // a later file replaces an earlier entry
      {".yaml", "text/x-yaml; charset=utf-8"},
      {".yml", "text/x-yaml; charset=utf-8"},
      {".css", "application/x-replaced"},      // replaces a built-in entry too
      {".#", ""},
      {".comment", ""},
      {".cmt", ""},
      {".png", "image/png"},
  };
  for (const auto& [ext, type] : cases) EXPECT_EQ(table.lookup(ext), type) << ext;
}

TEST(ContentType, ExtensionOfName) {
  const std::pair<const char*, const char*> cases[] = {
      {"run.mp4", ".mp4"}, {"a.tar.gz", ".gz"}, {"README", ""}, {".bashrc", ".bashrc"},
      {"name.", "."},      {"dir.d/file", ""},  {"", ""},
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(http::extensionOf(name), ext) << name;
}

// The process-wide table loads the host database once, safely under
// concurrent first use, and every caller sees the same answers.
TEST(ContentType, ProcessTableConcurrentFirstUse) {
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = http::typeByExtension(".html") + "|" + http::typeByExtension(".mp4"); });
  }
  for (auto& t : threads) t.join();
  for (const std::string& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(http::typeByExtension(".HTML"), "text/html; charset=utf-8");
}

}  // namespace
