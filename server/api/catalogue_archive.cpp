// GET /api/catalogue/ID/archive: the regular files of a simulation's
// directory and its sub-folders as one ZIP, streamed.
//
// Every entry is stored as it is (videos and images are compressed already),
// so the archive's size follows from the file sizes at the listing and goes
// out as Content-Length before the first byte. Each file's CRC-32 follows
// its data in a data descriptor, so it is computed while the data goes out:
// a large file is sent by sendfile while a second thread reads it through
// one buffer and checksums it (a change of its content between the two
// reads shows as a CRC error in every client); a small one is read,
// checksummed and sent piece by piece. Memory stays at one buffer plus the
// listing. A file that is gone, replaced or of another size than
// listed when its turn comes ends the answer short of its Content-Length and
// closes the connection, so no client takes a torn archive for a whole one.
// A file's size is checked again once all of its bytes have gone out, so
// the handler waits for the client to take each file (each wait bounded by
// the connection's progress deadline); only the end of the archive after
// the last file is left to the event loop.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "http/error_answer.h"
#include "server/api/answers.h"
#include "server/api/catalogue_routes.h"
#include "server/api/attachment_header.h"
#include "server/catalogue/catalogue_entries.h"
#include "server/catalogue/file_handle.h"
#include "server/catalogue/run_path.h"
#include "sys/error_text.h"
#include "sys/log.h"
#include "zip/archive.h"

namespace server::api {
namespace {

// Bytes read, checksummed and sent at a time.
constexpr size_t kPieceBytes = 1 << 20;
// Pieces from this size on go out by sendfile from the page cache; smaller
// ones join the answer's buffer, so many small files share few writes.
constexpr size_t kSendfileFrom = 64 * 1024;
// Files from this size on are checksummed on a thread of their own while
// they are sent; below it a thread would cost more than it saves.
constexpr uint64_t kChecksumAsideFrom = 4 << 20;
// How long one turn of sending waits for the client before it looks again
// whether the checksum is done.
constexpr int kSendWhileChecksumMillis = 5;
constexpr int kAllOfIt = -1;

// Where each entry's data is read: the directory's real path joined with
// the name, or a followed link's target.
struct DataPlaces {
  std::string realDir;
  std::unordered_map<size_t, std::string> linkTargets;
  std::string of(const zip::Layout& layout, size_t i) const {
    auto found = linkTargets.find(i);
    return found != linkTargets.end() ? found->second : realDir + "/" + layout.entries()[i].name;
  }
};


// The CRC-32 of `size` bytes of the open file, read in pieces into `buf`;
// nothing when the file ends early or `stop` is raised.
std::optional<uint32_t> checksum(int fd, uint64_t size, char* buf, const std::atomic<bool>& stop) {
  uint32_t crc = 0;
  for (uint64_t done = 0; done < size;) {
    if (stop.load(std::memory_order_relaxed)) return std::nullopt;
    ssize_t n = ::pread(fd, buf, size_t(std::min<uint64_t>(kPieceBytes, size - done)), off_t(done));
    if (n <= 0) return std::nullopt;
    crc = zip::crc32(crc, buf, size_t(n));
    done += uint64_t(n);
  }
  return crc;
}

// Small files: read, checksum and send each piece in turn; pieces below
// kSendfileFrom join the answer's buffer, so many small files share writes.
std::optional<uint32_t> sendChecksummedInline(http::ResponseWriter& w, int fd, uint64_t size, char* buf) {
  uint32_t crc = 0;
  for (uint64_t done = 0; done < size;) {
    ssize_t n = ::pread(fd, buf, size_t(std::min<uint64_t>(kPieceBytes, size - done)), off_t(done));
    if (n <= 0) return std::nullopt;
    crc = zip::crc32(crc, buf, size_t(n));
    bool sent = size_t(n) >= kSendfileFrom ? w.sendFile(fd, int64_t(done), n) == n
                                            : w.write(std::string_view(buf, size_t(n)));
    if (!sent) return std::nullopt;
    done += uint64_t(n);
  }
  return crc;
}

// Sends a large file by sendfile while a second thread reads and checksums
// it: the two passes over the page cache run side by side, so the checksum
// costs next to no time. Nothing when the client left or the file shrank.
std::optional<uint32_t> sendChecksummedAside(http::ResponseWriter& w, int fd, uint64_t size, char* buf) {
  std::atomic<bool> stop{false};
  std::future<std::optional<uint32_t>> crc;
  try {
    crc = std::async(std::launch::async, [&] { return checksum(fd, size, buf, stop); });
  } catch (const std::system_error&) {
    return sendChecksummedInline(w, fd, size, buf);  // no thread to be had: one pass after the other
  }
  bool sent = w.sendFile(fd, 0, int64_t(size)) == int64_t(size);
  if (!sent) stop = true;
  // What the client hasn't taken yet waits for the loop; while the
  // checksum runs, this thread sends it as fast as the client takes it.
  while (sent && crc.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         w.sendQueuedFor(kSendWhileChecksumMillis)) {
  }
  std::optional<uint32_t> result = crc.get();
  return sent ? result : std::nullopt;
}

// Sends the data of one entry and returns its CRC-32; nothing when the file
// is not what the listing saw (logged) or the client has gone.
std::optional<uint32_t> sendData(http::ResponseWriter& w, const std::string& resultsRoot, const std::string& realPath,
                                 uint64_t size, char* buf) {
  catalogue::FileHandle file(catalogue::openInsideResults(resultsRoot, realPath));
  if (file.get() < 0) {
    sys::logError("Archive error:", sys::fsErrorText("open", realPath, errno));
    return std::nullopt;
  }
  struct stat st;
  auto unchanged = [&] { return ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) == size; };
  auto changed = [&] {
    sys::logError("Archive error:", "size of " + realPath + " changed while it was sent");
    return std::nullopt;
  };
  if (!unchanged()) return changed();
  std::optional<uint32_t> crc = size >= kChecksumAsideFrom ? sendChecksummedAside(w, file.get(), size, buf)
                                                           : sendChecksummedInline(w, file.get(), size, buf);
  // Checked again after the last byte has gone out: a file that grew
  // meanwhile would be cut short in the archive, and one that shrank ended
  // the pass early.
  (void)w.sendQueuedFor(kAllOfIt);
  if (!unchanged()) return changed();
  return crc;
}

bool sendArchive(http::ResponseWriter& w, const std::string& resultsRoot, const zip::Layout& layout,
                 const DataPlaces& places) {
  std::unique_ptr<char[]> buf(new char[kPieceBytes]);
  size_t count = layout.entries().size();
  std::vector<uint32_t> crcs;
  crcs.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (!w.write(layout.localHeader(i))) return false;
    std::optional<uint32_t> crc = sendData(w, resultsRoot, places.of(layout, i), layout.entries()[i].size, buf.get());
    if (!crc || !w.write(layout.dataDescriptor(i, *crc))) return false;
    crcs.push_back(*crc);
  }
  for (size_t i = 0; i < count; ++i)
    if (!w.write(layout.centralHeader(i, crcs[i]))) return false;
  return w.write(layout.endRecords());
}

}  // namespace

void getSimulationArchive(const Catalogue& cat, http::ResponseWriter& w, http::Request&, const std::string& idStr) {
  int64_t id = 0;
  std::string name;
  if (ApiStatus found = readCatalogueSimulation(cat, idStr, id, name); !found.ok()) {
    writeFailure(w, found.failure());
    return;
  }
  // Regular files only, those of sub-folders under their paths (so
  // unpacking gives back the tree): a pipe or device could block the answer
  // or never end.
  std::vector<zip::Entry> entries;
  DataPlaces places;
  auto visit = [&](catalogue::CatalogueEntry& e) {
    if (!e.regular) return true;
    if (!e.target.empty()) places.linkTargets.emplace(entries.size(), std::move(e.target));
    entries.push_back({std::move(e.name), uint64_t(e.size), e.modified});
    return true;
  };
  base::Status listed =
      catalogue::walkCatalogueEntries(cat.resultsRoot, name, places.realDir, catalogue::kMaxRunPathSegments, visit);
  if (!listed.ok()) {
    writeFailure(w, systemFailure(listed.failure()));
    return;
  }
  // Under a folder of the run's name, so unpacking makes one directory.
  zip::Layout layout(std::move(entries), name + "/");
  w.header().set("Content-Type", "application/zip");
  w.header().set("Content-Disposition", attachmentDisposition(name + ".zip"));
  w.header().set("Content-Length", std::to_string(layout.totalSize()));
  // Cut short, the answer must end with the connection.
  if (!sendArchive(w, cat.resultsRoot, layout, places)) w.closeAfter();
}

}  // namespace server::api
