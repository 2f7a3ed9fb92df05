// PUT .../ID/tags: replaces a run's tags; answers the stored list.
#include <algorithm>

#include "server/api/answers.h"
#include "server/api/record_answer.h"
#include "server/api/record_body.h"
#include "server/api/record_routes.h"
#include "server/catalogue/records_store.h"

namespace server::api {
namespace {

// Two separate bounds that happen to be equal: tags for a run, and bytes, not characters, in a
// tag. The refusal texts spell both numbers out and must change with them.
constexpr size_t kMaxTags = 64;
constexpr size_t kMaxTagBytes = 64;

// Tags are shown joined by commas and typed one a field, hence the rules.
std::string tagFault(const std::string& tag) {
  if (tag.empty()) return "empty";
  if (tag.size() > kMaxTagBytes) return "over 64 bytes";
  for (char ch : tag) {
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would pass for
    // control characters: 0xC3 would be -61, below 0x20.
    auto c = static_cast<unsigned char>(ch);
    if (c == ',') return "holds a comma";
    if (c < 0x20 || c == 0x7F) return "holds a control character";
  }
  // An empty text means the tag has no fault.
  return {};
}

}  // namespace

void putTags(const Catalogue& cat, http::ResponseWriter& w, http::Request& r, const std::string& idStr) {
  ApiResult<std::vector<std::string>> tags = readTextList(r);
  if (!tags.ok()) {
    w.closeAfter();
    writeFailure(w, tags.failure());
    return;
  }
  // Runs before the sort, so the index in the refusal is the tag's place in the list as the client
  // sent it.
  for (size_t i = 0; i < tags->size(); ++i) {
    if (std::string why = tagFault((*tags)[i]); !why.empty()) {
      writeFailure(w, refuse(Refused::BadRequest, "tags[" + std::to_string(i) + "]: " + why));
      return;
    }
  }
  // std::unique drops only equal neighbours, hence the sort first. The limit is applied
  // afterwards, so repeats don't count: 70 tags of which 10 are repeats leave 60 and pass.
  std::sort(tags->begin(), tags->end());
  tags->erase(std::unique(tags->begin(), tags->end()), tags->end());
  if (tags->size() > kMaxTags) {
    writeFailure(w, refuse(Refused::BadRequest, "tags: more than 64 for one run"));
    return;
  }
  catalogue::LockedSimulation sim;
  if (!lockRecordRun(cat, idStr, sim, w)) return;
  if (base::Status stored = catalogue::replaceTags(cat.store, cat.recordWrites, sim.id, *tags); !stored.ok()) {
    writeRecordFailure(w, stored.failure(), "Store tags error:", kWriteFailed);
    return;
  }
  cat.publishChange(catalogue::Change::Records, sim.id, sim.name, {{"what", std::string("tags")}});
  json::Writer out;
  out.beginArray();
  // Answers with the sorted list without repeats that was handed to the store, which may differ
  // from the one sent.
  for (const std::string& tag : *tags) out.string(tag);
  out.endArray();
  writeRecordJson(w, r, out);
}

}  // namespace server::api
