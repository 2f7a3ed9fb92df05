// GET /api/catalogue/ID/archive: the regular files of a simulation's
// directory and its sub-folders as one ZIP, streamed.
//
// Every entry is stored as it is (videos and images are compressed already),
// so the archive's size follows from the file sizes at the listing and goes
// out as Content-Length before the first byte. Each file's CRC-32 follows
// its data in a data descriptor, so it is computed while the data goes out:
// a large file is sent by sendfile while a second thread reads it through
// one buffer and checksums it (a change of its content between the two
// reads shows as a CRC error in every client); a small one is read and
// checksummed into the pieces sent. The archive is made piece by piece as
// the client takes it (ArchivePieces), so a client that doesn't read holds
// no thread, and memory stays at a piece plus the listing. A file that is
// gone, replaced or of another size than listed when its turn comes ends
// the answer short of its Content-Length and closes the connection, so no
// client takes a torn archive for a whole one.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
// Files from this size on are checksummed on a thread of their own while
// they are sent; below it a thread would cost more than it saves.
constexpr uint64_t kChecksumAsideFrom = 4 << 20;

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


// The CRC-32 of `size` bytes of the open file, read in pieces into a
// buffer of its own (freed once done, not held while a client waits);
// nothing when the file ends early or `stop` is raised.
std::optional<uint32_t> checksum(int fd, uint64_t size, const std::atomic<bool>& stop) {
  std::unique_ptr<char[]> room(new char[kPieceBytes]);
  char* buf = room.get();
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

// The archive made piece by piece as the client takes it: each call comes
// once all before it has gone, so no thread waits for the client. A small
// file's data is read and checksummed into the pieces; a large one goes as
// a file range by sendfile while a thread of its own reads and checksums
// it. A file's size is checked again at the call after its last byte has
// gone out: one that grew meanwhile would be cut short in the archive, one
// that shrank ends its sendfile early (and the answer with it: checked
// then as the producer goes).
class ArchivePieces {
 public:
  ArchivePieces(std::string resultsRoot, zip::Layout layout, DataPlaces places)
      : resultsRoot_(std::move(resultsRoot)), layout_(std::move(layout)), places_(std::move(places)) {
    crcs_.reserve(layout_.entries().size());
  }
  ArchivePieces(const ArchivePieces&) = delete;
  ArchivePieces& operator=(const ArchivePieces&) = delete;
  ~ArchivePieces() {
    stopChecksum();
    // Cut short while a file's data was on its way: tell why when the file changed.
    if (file_.get() >= 0 && !unchanged()) logChanged();
  }

  http::Produced next(http::Piece& out) {
    size_t count = layout_.entries().size();
    while (out.bytes.size() < kPieceBytes) {
      if (file_.get() >= 0) {
        // The rest of a small file, checked once these bytes have been taken.
        if (sent_ < size_) return readSmallFile(out.bytes) ? http::Produced::More : http::Produced::Failed;
        if (!endFile(out.bytes)) return http::Produced::Failed;
        continue;
      }
      if (crcs_.size() == count) {
        for (size_t i = 0; i < count; ++i) out.bytes += layout_.centralHeader(i, crcs_[i]);
        out.bytes += layout_.endRecords();
        return http::Produced::Last;
      }
      if (!beginFile(out)) return http::Produced::Failed;
      if (out.fileFd >= 0) return http::Produced::More;
    }
    return http::Produced::More;
  }

 private:
  // Opens the next entry's file, checks it is as listed and adds its local
  // header; a large one's data goes in `out` as a file range.
  bool beginFile(http::Piece& out) {
    size_t i = crcs_.size();
    path_ = places_.of(layout_, i);
    size_ = layout_.entries()[i].size;
    sent_ = 0;
    crc_ = 0;
    file_ = catalogue::FileHandle(catalogue::openInsideResults(resultsRoot_, path_));
    if (file_.get() < 0) {
      sys::logError("Archive error:", sys::fsErrorText("open", path_, errno));
      return false;
    }
    if (!unchanged()) return logChanged();
    out.bytes += layout_.localHeader(i);
    if (size_ < kChecksumAsideFrom) return true;
    startChecksum();
    out.fileFd = file_.get();
    out.count = int64_t(size_);
    sent_ = size_;
    return true;
  }

  // Reads the next part of a small file into the piece, checksummed.
  bool readSmallFile(std::string& bytes) {
    size_t n = size_t(std::min<uint64_t>(kPieceBytes, size_ - sent_));
    size_t start = bytes.size();
    bytes.resize(start + n);
    ssize_t got = ::pread(file_.get(), bytes.data() + start, n, off_t(sent_));
    if (got != ssize_t(n)) return logChanged();  // ended early: it shrank
    crc_ = zip::crc32(crc_, bytes.data() + start, n);
    sent_ += n;
    return true;
  }

  // All of the file's data has gone out: checks it again and adds its data descriptor.
  bool endFile(std::string& bytes) {
    if (checksum_.valid()) {
      std::optional<uint32_t> crc = checksum_.get();
      if (!crc) return logChanged();
      crc_ = *crc;
    }
    if (!unchanged()) return logChanged();
    file_ = catalogue::FileHandle();
    bytes += layout_.dataDescriptor(crcs_.size(), crc_);
    crcs_.push_back(crc_);
    return true;
  }

  void startChecksum() {
    stop_ = false;
    auto run = [this, fd = file_.get(), size = size_] { return checksum(fd, size, stop_); };
    try {
      checksum_ = std::async(std::launch::async, run);
    } catch (const std::system_error&) {
      // No thread to be had: the checksum waits for the data to have gone.
      checksum_ = std::async(std::launch::deferred, run);
    }
  }
  void stopChecksum() {
    if (!checksum_.valid()) return;
    stop_ = true;
    checksum_.wait();
  }

  bool unchanged() {
    struct stat st;
    return ::fstat(file_.get(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) == size_;
  }
  // Logs the change and lets the file go: the answer ends here.
  bool logChanged() {
    sys::logError("Archive error:", "size of " + path_ + " changed while it was sent");
    stopChecksum();
    file_ = catalogue::FileHandle();
    return false;
  }

  std::string resultsRoot_;
  zip::Layout layout_;
  DataPlaces places_;
  std::vector<uint32_t> crcs_;
  // The entry whose data is on its way (crcs_.size() is its index).
  catalogue::FileHandle file_;
  std::string path_;
  uint64_t size_ = 0;
  uint64_t sent_ = 0;  // of its data, read into pieces or handed on as a range
  uint32_t crc_ = 0;
  std::atomic<bool> stop_{false};
  std::future<std::optional<uint32_t>> checksum_;
};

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
  auto pieces = std::make_shared<ArchivePieces>(cat.resultsRoot, std::move(layout), std::move(places));
  // Cut short, the answer must end with the connection.
  if (!w.writeDeferredPieces([pieces](http::Piece& out) { return pieces->next(out); })) w.closeAfter();
}

}  // namespace server::api
