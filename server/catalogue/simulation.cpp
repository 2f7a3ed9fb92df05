/*
 * Binds a simulation to the columns of its row and writes it as JSON, in one go or in two halves
 * around the configuration.
 */
#include "server/catalogue/simulation.h"

namespace server::catalogue {
namespace {

void writeOptional(json::Writer& out, const std::optional<double>& v) {
  if (v) out.number(*v);
  else out.null();
}

}  // namespace

// The pointers lead into `s`, which must stay in place until the row is read; the query must
// select its columns in this order.
std::array<sql::Dest, 6> rowDestinations(Simulation& s) {
  return {&s.ID, &s.Name, &s.Config, &s.CreatedAt, &s.SearchTime, &s.TotalTime};
}

void writeSimulation(json::Writer& out, const Simulation& s) {
  writeSimulationHead(out, s);
  if (s.Config) out.string(*s.Config);
  else out.null();
  writeSimulationTail(out, s);
}

// Stops right after the "config" key, so exactly one value must be written before the tail.
void writeSimulationHead(json::Writer& out, const Simulation& s) {
  out.beginObject();
  out.key("id");
  out.integer(s.ID);
  out.key("name");
  out.string(s.Name);
  out.key("resources");
  // A list never filled is written as null, an empty one as [].
  if (s.Resources) {
    out.beginArray();
    for (const auto& name : *s.Resources) out.string(name);
    out.endArray();
  } else {
    out.null();
  }
  out.key("created_at");
  out.string(s.CreatedAt);
  out.key("config");
}

void writeSimulationTail(json::Writer& out, const Simulation& s) {
  out.key("search_time");
  writeOptional(out, s.SearchTime);
  out.key("total_time");
  writeOptional(out, s.TotalTime);
  out.key("total_size_bytes");
  out.integer(s.TotalSizeBytes);
  out.endObject();
}

}  // namespace server::catalogue
