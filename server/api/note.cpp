// PUT .../ID/note: replaces a run's note; answers {"note","updated_at"}.
#include <array>
#include <ctime>

#include "server/api/answers.h"
#include "server/api/record_answer.h"
#include "server/api/record_body.h"
#include "server/api/record_routes.h"
#include "server/catalogue/records_store.h"

namespace server::api {
namespace {

// Counted in bytes of the decoded text, not in characters or JSON escapes; a note of exactly 65536
// bytes still passes.
constexpr size_t kMaxNoteBytes = 64 << 10;

// The current UTC time in whole seconds, such as "2027-01-01T12:00:00Z": 20 characters, well
// within the buffer.
std::string nowRfc3339() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, n);
}

}  // namespace

void putNote(const Catalogue& cat, http::ResponseWriter& w, http::Request& r, const std::string& idStr) {
  std::optional<std::string> note;
  const std::array<TextMember, 1> members = {{{"note", &note}}};
  if (ApiStatus read = readTextObject(r, members); !read.ok()) {
    // A refused body may be left partly unread, so the connection can't carry another request. The
    // two refusals below come after a complete read and keep it open.
    w.closeAfter();
    writeFailure(w, read.failure());
    return;
  }
  // Reached for {"note":null} too, since a null leaves the optional unset; an empty text counts as
  // a note and is stored.
  if (!note) {
    writeFailure(w, refuse(Refused::BadRequest, "note: missing"));
    return;
  }
  if (note->size() > kMaxNoteBytes) {
    writeFailure(w, refuse(Refused::BadRequest, "note: over 64 KiB"));
    return;
  }
  catalogue::LockedSimulation sim;
  if (!lockRecordRun(cat, idStr, sim, w)) return;
  // Taken once, so the stored time and the answered one agree.
  std::string updatedAt = nowRfc3339();
  if (base::Status stored = catalogue::replaceNote(cat.store, cat.recordWrites, sim.id, *note, updatedAt); !stored.ok()) {
    writeRecordFailure(w, stored.failure(), "Store note error:", kWriteFailed);
    return;
  }
  cat.publishChange(catalogue::Change::Records, sim.id, sim.name, {{"what", std::string("note")}});
  json::Writer out;
  out.beginObject();
  out.key("note");
  out.string(*note);
  out.key("updated_at");
  out.string(updatedAt);
  out.endObject();
  writeRecordJson(w, r, out);
}

}  // namespace server::api
