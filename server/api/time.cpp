// PUT .../ID/time: records a simulation's search and total time.
#include <array>
#include <optional>

#include "http/error_answer.h"
#include "json/decode_record.h"
#include "server/api/answers.h"
#include "server/api/simulation_routes.h"
#include "server/api/request_text.h"
#include "sys/log.h"

namespace server::api {

// Stores both times in a single UPDATE and learns from its row count whether the simulation
// exists, so no look-up comes first.
void updateSimulationTime(const Catalogue& cat, http::ResponseWriter& w, http::Request& r, const std::string& idStr) {
  // Optionals tell a member that was left out from one given as 0, which is a valid time here.
  std::optional<double> searchTime, totalTime;
  const std::array<json::Field, 2> fields = {{{"search_time", &searchTime}, {"total_time", &totalTime}}};
  if (!json::decodeRecord(bodyReader(r), fields)) {
    http::writeError(w, "Invalid request body", 400);
    return;
  }
  // Both are required: the UPDATE sets the two columns together, so one value alone can't be
  // stored.
  if (!searchTime || !totalTime) {
    http::writeError(w, "Missing search_time or total_time", 400);
    return;
  }
  base::Result<sql::Executed> updated = cat.store.execute(
      "UPDATE simulations SET search_time = ?, total_time = ? WHERE id = ?", {*searchTime, *totalTime, idStr});
  if (!updated.ok()) {
    // The store's own text goes to the log; the client gets only the fixed message.
    sys::logError("Update simulation error:", updated.error());
    http::writeError(w, "Failed to update", 500);
    return;
  }
  // An id that names no row changed nothing: that is no success.
  if (updated->changes == 0) {
    http::writeError(w, "Simulation not found", 404);
    return;
  }
  writeSuccess(w);
}

}  // namespace server::api
