// Upload: one file of the form's "file" field stored in the simulation's
// directory, converted when it is an AVI video, and registered.
#include <cerrno>

#include "form/multipart.h"
#include "http/error_answer.h"
#include "server/api/answers.h"
#include "server/api/simulation_routes.h"
#include "server/catalogue/run_resources.h"
#include "server/catalogue/simulation_dir.h"
#include "server/catalogue/simulation_lock.h"
#include "server/catalogue/transcoder.h"
#include "server/catalogue/upload_file.h"
#include "sys/error_text.h"
#include "sys/fs.h"
#include "sys/log.h"

namespace server::api {
namespace {

// The content of the form's first file under "file", written into an
// unnamed file of the simulation directory while the form is still read.
struct DirectUpload {
  catalogue::UploadFile file;
  base::Status written;  // the first failed write; the bytes after it are dropped
};

// A client file name that can name a file in the directory.
bool storableName(const std::string& name) {
  return name != "/" && sys::isPlainName(name);
}

http::DirectFile directInto(const std::string& simDir, const std::string& simName, DirectUpload& direct) {
  return {"file", [&direct, simDir, simName](const http::FormFile& part) -> http::ContentSink {
            if (!sys::isPlainName(simName) || !storableName(part.fileName)) return {};
            // No directory, or no unnamed files there: the form keeps the
            // content and the checks after the form tell what went wrong.
            if (!direct.file.openUnnamed(simDir)) return {};
            return [&direct](std::string_view bytes) {
              direct.written = direct.file.write(bytes);
              return direct.written.ok();
            };
          }};
}

// Puts the part at simName's directory / fileName, replacing what stands
// there in one step. The failures answer as a plain open and copy would:
// first what keeps the destination from being opened, then what failed
// while writing.
ApiStatus storeFile(const http::FormFile& part, DirectUpload& direct, const std::string& simDir,
                       const std::string& simName, const std::string& fileName) {
  std::string destPath = simDir + "/" + fileName;
  // The upload file's failures name their step and errno; the answer puts
  // the destination's path beside them.
  auto atDest = [&](const base::Status& failed) { return sys::fsErrorText(failed.error(), destPath, failed.code()); };
  auto cannotCreate = [&](const base::Status& failed) {
    return systemFailure(base::fail(atDest(failed)), "Error creating destination file: ");
  };
  auto cannotSave = [&](const std::string& failure) { return systemFailure(base::fail(failure), "Error saving file: "); };
  // A stored name that isn't a plain name has no directory, and a name
  // holding NUL can't reach the OS: both fail as the open would.
  if (!sys::isPlainName(simName)) return cannotCreate(base::fail("open", ENOENT));
  if (destPath.find('\0') != std::string::npos) return cannotCreate(base::fail("open", EINVAL));
  catalogue::DirHandle dir;
  if (base::Status opened = dir.open(simDir); !opened) return cannotCreate(opened);
  if (base::Status writable = catalogue::checkDestination(dir, fileName); !writable) return cannotCreate(writable);
  if (part.direct && !direct.written) return cannotSave(atDest(direct.written));

  catalogue::UploadFile copy;
  catalogue::UploadFile* ready = &direct.file;
  // Kept by the form, or written into a directory that no longer stands at
  // the row's path: write it here now.
  if (!part.direct || !direct.file.dir().sameAs(dir)) {
    if (base::Status opened = copy.open(dir); !opened) return cannotCreate(opened);
    if (part.direct) {
      if (base::Status copied = copy.copyFrom(direct.file.fd(), direct.file.size()); !copied)
        return cannotSave(atDest(copied));
    } else if (base::Status copied = part.copyTo(copy.fd(), destPath); !copied) {
      return cannotSave(copied.error());
    }
    ready = &copy;
  }
  if (base::Status linked = ready->linkAs(fileName); !linked) return cannotSave(atDest(linked));
  return {};
}

}  // namespace

void uploadSimulationResource(const Catalogue& cat, http::ResponseWriter& w, http::Request& r,
                              const std::string& idStr) {
  // Before the body: an unknown id is refused unread.
  std::string simName;
  if (ApiStatus found = readSimulationRow(cat.store, "SELECT name FROM simulations WHERE id = ?", idStr, {&simName});
      !found.ok()) {
    writeFailure(w, found.failure());
    return;
  }
  http::Form form;
  http::FormLimits limits;
  DirectUpload direct;
  http::DirectFile directFile = directInto(catalogue::simulationDir(cat.resultsRoot, simName), simName, direct);
  if (base::Status read = http::readMultipartForm(r, limits, form, &directFile); !read) {
    http::writeError(w, "Error parsing form: " + read.error(), 400);
    return;
  }
  auto field = form.files.find("file");
  if (field == form.files.end() || field->second.empty()) {
    http::writeError(w, "Error retrieving the file", 400);
    return;
  }
  const http::FormFile& file = field->second.front();
  const std::string& fileName = file.fileName;
  if (fileName.empty() || fileName == "." || fileName == ".." || fileName == "/") {
    http::writeError(w, "Error retrieving the file", 400);
    return;
  }
  // The name may have changed, or the row gone, while the form was read:
  // look again under the locks and write where the row points now. The
  // locks stay until the file is registered, the conversion included, so
  // no other change of this simulation (nor an upload of the MP4 the
  // conversion writes) runs meanwhile.
  catalogue::LockedSimulation sim;
  if (ApiStatus found = simulationFound(catalogue::lockSimulationById(cat.store, cat.locks, idStr, sim)); !found.ok()) {
    writeFailure(w, found.failure());
    return;
  }
  if (ApiStatus stored = storeFile(file, direct, catalogue::simulationDir(cat.resultsRoot, sim.name), sim.name, fileName);
      !stored.ok()) {
    writeFailure(w, stored.failure());
    return;
  }
  // The file stands at its name before the transcoder reads it by its path.
  std::string finalFilename = catalogue::transcodeIfNeeded(cat.conversions, catalogue::simulationDir(cat.resultsRoot, sim.name), fileName);
  catalogue::registerResource(cat.store, sim.id, finalFilename);
  cat.publishChange(catalogue::Change::Stored, sim.id, sim.name, {{"file", finalFilename}});
  writeSuccess(w, "filename", finalFilename);
}

}  // namespace server::api
