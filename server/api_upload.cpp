// Upload: one file of the form's "file" field stored in the simulation's
// directory, converted when it is an AVI video, and registered.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "http/error_answer.h"
#include "http/multipart.h"
#include "server/answers.h"
#include "server/api.h"
#include "server/db.h"
#include "server/settings.h"
#include "server/simulation_dir.h"
#include "server/simulation_lock.h"
#include "server/transcoder.h"
#include "sys/error_text.h"
#include "sys/fs.h"
#include "sys/log.h"

namespace server {
namespace {

// Opens the destination; the failure text names "open", the path and the
// reason. A stored simulation name that isn't a plain name has no directory,
// and a name holding NUL can't be opened: both fail without reaching the OS.
int openDestination(const std::string& simName, const std::string& destPath, std::string* error) {
  if (!sys::isPlainName(simName)) {
    *error = sys::fsErrorText("open", destPath, ENOENT);
    return -1;
  }
  if (destPath.find('\0') != std::string::npos) {
    *error = sys::fsErrorText("open", destPath, EINVAL);
    return -1;
  }
  int fd = ::open(destPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) *error = sys::fsErrorText("open", destPath, errno);
  return fd;
}

// Writes the part to destPath; the answer is already given when false.
bool storeFile(http::ResponseWriter& w, const http::FormFile& file, const std::string& simName,
               const std::string& destPath) {
  std::string error;
  int dst = openDestination(simName, destPath, &error);
  if (dst < 0) {
    http::writeError(w, "Error creating destination file: " + error, 500);
    return false;
  }
  bool copied = file.copyTo(dst, &error, destPath);
  ::close(dst);
  if (!copied) {
    http::writeError(w, "Error saving file: " + error, 500);
    return false;
  }
  return true;
}

void registerResource(int64_t simID, const std::string& finalFilename) {
  int64_t resID = 0;
  sql::Outcome found = db->queryRow("SELECT id FROM resources WHERE simulation_id = ? AND filename = ?",
                                    {simID, finalFilename}, {&resID});
  if (!found.noRow()) return;
  sql::ExecOutcome inserted =
      db->execute("INSERT INTO resources(simulation_id, filename) VALUES(?, ?)", {simID, finalFilename});
  if (!inserted.ok) sys::logError("Error inserting uploaded resource into db:", inserted.error);
}

}  // namespace

void uploadSimulationResource(http::ResponseWriter& w, http::Request& r, const std::string& idStr) {
  std::string simName;
  if (!readSimulationRow(w, "SELECT name FROM simulations WHERE id = ?", idStr, {&simName})) return;
  http::Form form;
  http::FormLimits limits;
  limits.memoryBytes = kUploadMemoryBytes;
  std::string error;
  if (!http::readMultipartForm(r, limits, form, &error)) {
    http::writeError(w, "Error parsing form: " + error, 400);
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
  LockedSimulation sim;
  if (!answerUnlessFound(w, lockSimulationById(idStr, sim))) return;
  std::string simDir = simulationDir(sim.name);
  if (!storeFile(w, file, sim.name, simDir + "/" + fileName)) return;
  std::string finalFilename = transcodeIfNeeded(simDir, fileName);
  registerResource(sim.id, finalFilename);
  writeSuccess(w, "filename", finalFilename);
}

}  // namespace server
