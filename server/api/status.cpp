// PUT .../ID/status: a run's state and how it ran; members left out keep
// their stored value. Answers the whole stored status.
#include <array>

#include "server/api/answers.h"
#include "server/api/record_answer.h"
#include "server/api/record_body.h"
#include "server/api/record_routes.h"
#include "server/api/status_answer.h"
#include "server/catalogue/records_store.h"

namespace server::api {
namespace {

// Looks only at the members that were given; an absent one passes because it leaves the stored
// value alone. Host, command, commit and message may hold any text, so they aren't checked here.
ApiStatus checkStatus(const catalogue::RunStatus& s) {
  if (s.state && *s.state != "running" && *s.state != "finished" && *s.state != "failed" &&
      *s.state != "interrupted")
    return refuse(Refused::BadRequest, "state: not one of running, finished, failed, interrupted");
  if (s.startedAt && !isRfc3339(*s.startedAt)) return refuse(Refused::BadRequest, "started_at: not an RFC 3339 time");
  if (s.endedAt && !isRfc3339(*s.endedAt)) return refuse(Refused::BadRequest, "ended_at: not an RFC 3339 time");
  return {};
}

}  // namespace

void writeStatus(json::Writer& out, const catalogue::RunStatus& s) {
  // The table points into `s` and copies no text. Its order is the order of the members in the
  // answer.
  const std::pair<const char*, const std::optional<std::string>*> members[] = {
      {"state", &s.state}, {"started_at", &s.startedAt}, {"ended_at", &s.endedAt}, {"host", &s.host},
      {"command", &s.command}, {"commit", &s.commit}, {"message", &s.message}};
  out.beginObject();
  for (const auto& [key, value] : members) {
    out.key(key);
    if (*value)
      out.string(**value);
    else
      out.null();
  }
  out.endObject();
}

// Reads and checks the body before taking the run's locks, so a bad request holds up no other
// change. The merge then runs under the locks, and the change is published only once it is stored.
void putStatus(const Catalogue& cat, http::ResponseWriter& w, http::Request& r, const std::string& idStr) {
  catalogue::RunStatus change;
  const std::array<TextMember, 7> members = {{{"state", &change.state},
                                              {"started_at", &change.startedAt},
                                              {"ended_at", &change.endedAt},
                                              {"host", &change.host},
                                              {"command", &change.command},
                                              {"commit", &change.commit},
                                              {"message", &change.message}}};
  if (ApiStatus read = readTextObject(r, members); !read.ok()) {
    // Only a failed read asks for the close; the refusals further down come after the body has
    // been read.
    w.closeAfter();
    writeFailure(w, read.failure());
    return;
  }
  if (ApiStatus checked = checkStatus(change); !checked.ok()) {
    writeFailure(w, checked.failure());
    return;
  }
  catalogue::LockedSimulation sim;
  // On false the refusal has already been written to `w`, so nothing more may be answered here.
  if (!lockRecordRun(cat, idStr, sim, w)) return;
  base::Result<catalogue::RunStatus> stored = catalogue::mergeStatus(cat.store, cat.recordWrites, sim.id, change);
  if (!stored.ok()) {
    writeRecordFailure(w, stored.failure(), "Store status error:", kWriteFailed);
    return;
  }
  // The state comes from the merged status, not from the request: a body with only a message, sent
  // for a run stored as "running", still publishes "running". A run that has no state publishes
  // null.
  cat.publishChange(catalogue::Change::Records, sim.id, sim.name,
                    {{"what", std::string("status")}, {"state", stored->state ? json::Scalar(*stored->state) : json::Scalar(nullptr)}});
  json::Writer out;
  // Writes what the merge returned, so members the request left out show their stored values.
  writeStatus(out, *stored);
  writeRecordJson(w, r, out);
}

}  // namespace server::api
