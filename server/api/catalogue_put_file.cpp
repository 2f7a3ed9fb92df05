// PUT /api/catalogue/ID/files/PATH: the request body stored as the file at
// PATH below a simulation's directory, folders made on the way. As an
// upload, the body goes into an unnamed file of the destination folder
// while it is read, without locks; the file is linked under its name only
// when it is complete and the row has been read again under the locks. A
// file at the top of the directory is registered as a resource (an AVI
// converted first), as an upload's is; deeper files are results, not
// resources.
#include <sys/stat.h>

#include <memory>

#include "http/error_answer.h"
#include "json/writer.h"
#include "server/api/answers.h"
#include "server/api/catalogue_routes.h"
#include "server/catalogue/fault.h"
#include "server/catalogue/run_path.h"
#include "server/catalogue/run_resources.h"
#include "server/catalogue/simulation_dir.h"
#include "server/catalogue/simulation_lock.h"
#include "server/catalogue/transcoder.h"
#include "server/catalogue/upload_file.h"
#include "sys/error_text.h"
#include "sys/fs.h"

namespace server::api {
namespace {

constexpr size_t kBodyPiece = 256 * 1024;

Refusal cannotStore(const std::string& path, const base::Failure& failed) {
  return systemFailure(base::fail(sys::fsErrorText(failed.text, path, failed.code)), "Error saving file: ");
}

// The destination folder below the directory of `simName`, made as needed,
// and checked to take a file named `fileName`.
ApiResult<catalogue::DirHandle> destinationFolder(const Catalogue& cat, const std::string& simName,
                                                     const std::vector<std::string>& segments) {
  if (!sys::isPlainName(simName)) return refuse(Refused::NotFound, "Simulation not found");
  std::string simDir = catalogue::simulationDir(cat.resultsRoot, simName);
  catalogue::DirHandle top;
  if (base::Status opened = top.open(simDir); !opened) return cannotStore(simDir, opened.failure());
  base::Result<catalogue::DirHandle> folder =
      catalogue::openRunFolder(top, std::span(segments.data(), segments.size() - 1));
  if (!folder) {
    if (folder.code() == catalogue::kRefusedInput) return catalogueFailure(folder.failure());
    return systemFailure(folder.failure(), "Error saving file: ");
  }
  if (base::Status writable = catalogue::checkDestination(*folder, segments.back()); !writable) {
    if (writable.code() == EISDIR) return refuse(Refused::BadRequest, "Invalid path: a folder stands at " + segments.back());
    return cannotStore(segments.back(), writable.failure());
  }
  return std::move(*folder);
}

ApiStatus readBodyInto(http::Request& r, catalogue::UploadFile& file) {
  std::unique_ptr<char[]> buf(new char[kBodyPiece]);
  for (;;) {
    ssize_t n = r.body->read(buf.get(), kBodyPiece);
    if (n == 0) return {};
    if (n < 0) return refuse(Refused::BadRequest, "Error reading body: " + r.body->error());
    if (base::Status written = file.write(std::string_view(buf.get(), size_t(n))); !written)
      return systemFailure(base::fail("write: " + sys::errnoText(written.code())), "Error saving file: ");
  }
}

// Links the complete file under its name, under the locks, where the row
// points now: into the folder it was written in when that is still the
// destination, else as a copy.
ApiStatus linkUnderLocks(const Catalogue& cat, const std::vector<std::string>& segments,
                            catalogue::UploadFile& written, catalogue::LockedSimulation& sim) {
  ApiResult<catalogue::DirHandle> folder = destinationFolder(cat, sim.name, segments);
  if (!folder) return folder.failure();
  catalogue::UploadFile copy;
  catalogue::UploadFile* ready = &written;
  if (!written.dir().sameAs(*folder)) {
    if (base::Status opened = copy.open(*folder); !opened) return cannotStore(segments.back(), opened.failure());
    if (base::Status copied = copy.copyFrom(written.fd(), written.size()); !copied)
      return cannotStore(segments.back(), copied.failure());
    ready = &copy;
  }
  if (base::Status linked = ready->linkAs(segments.back()); !linked) return cannotStore(segments.back(), linked.failure());
  return {};
}

void writeStored(http::ResponseWriter& w, const std::string& name, int64_t size) {
  json::Writer out;
  out.beginObject();
  out.key("name");
  out.string(name);
  out.key("size");
  out.integer(size);
  out.endObject();
  writeJson(w, out);
}

}  // namespace

void putSimulationFile(const Catalogue& cat, http::ResponseWriter& w, http::Request& r, const std::string& idStr) {
  std::string prefix = "/api/catalogue/" + idStr + "/files/";
  std::string relPath = r.path.size() > prefix.size() ? r.path.substr(prefix.size()) : "";
  base::Result<std::vector<std::string>> segments = catalogue::runPathSegments(relPath);
  if (!segments) {
    writeFailure(w, catalogueFailure(segments.failure()));
    return;
  }
  // Before the body: an unknown id or a path that can't be stored is refused unread.
  int64_t id = 0;
  std::string simName;
  if (ApiStatus found = readCatalogueSimulation(cat, idStr, id, simName); !found.ok()) {
    writeFailure(w, found.failure());
    return;
  }
  ApiResult<catalogue::DirHandle> folder = destinationFolder(cat, simName, *segments);
  if (!folder) {
    writeFailure(w, folder.failure());
    return;
  }
  catalogue::UploadFile file;
  if (base::Status opened = file.open(*folder); !opened) {
    writeFailure(w, cannotStore(relPath, opened.failure()));
    return;
  }
  if (ApiStatus read = readBodyInto(r, file); !read) {
    writeFailure(w, read.failure());
    return;
  }
  catalogue::LockedSimulation sim;
  if (ApiStatus found = simulationFound(catalogue::lockSimulationById(cat.store, cat.locks, idStr, sim)); !found.ok()) {
    writeFailure(w, found.failure());
    return;
  }
  if (ApiStatus linked = linkUnderLocks(cat, *segments, file, sim); !linked) {
    writeFailure(w, linked.failure());
    return;
  }
  std::string stored = relPath;
  int64_t size = file.size();
  if (segments->size() == 1) {
    std::string simDir = catalogue::simulationDir(cat.resultsRoot, sim.name);
    stored = catalogue::transcodeIfNeeded(cat.conversions, simDir, relPath);
    catalogue::registerResource(cat.store, sim.id, stored);
    struct stat st;
    if (stored != relPath && ::stat((simDir + "/" + stored).c_str(), &st) == 0) size = int64_t(st.st_size);
  }
  cat.publishChange(catalogue::Change::Stored, sim.id, sim.name, {{"file", stored}});
  writeStored(w, stored, size);
}

}  // namespace server::api
