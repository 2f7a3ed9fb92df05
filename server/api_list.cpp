// The catalogue: every simulation, without resources.
#include "http/error_answer.h"
#include "server/answers.h"
#include "server/api.h"
#include "server/db.h"
#include "server/simulation.h"
#include "sys/log.h"

namespace server {

void getSimulations(http::ResponseWriter& w, http::Request& r) {
  allowAnyOrigin(w);
  if (r.method == "OPTIONS") {
    writePreflight(w, "GET");
    return;
  }
  // Every other method gets the list.
  std::string error;
  sql::Rows rows = db->query("SELECT id, name, config, created_at, search_time, total_time FROM simulations", {}, &error);
  if (!error.empty()) {
    http::writeError(w, error, 500);
    return;
  }
  json::Writer out;
  out.beginArray();
  while (rows.next()) {
    Simulation s;
    sql::Outcome read = rows.scan(rowDestinations(s));
    if (!read.ok()) {
      sys::logError("Row scan error:", read.error);
      continue;
    }
    writeSimulation(out, s);
  }
  out.endArray();
  writeJson(w, out);
}

}  // namespace server
