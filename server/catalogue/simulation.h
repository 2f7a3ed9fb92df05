// The one shape in which the API shows a simulation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/writer.h"
#include "sql/values.h"

namespace server::catalogue {

struct Simulation {
  int64_t ID = 0;
  std::string Name;
  std::optional<std::vector<std::string>> Resources;  // filled by the details only
  std::string CreatedAt;
  std::optional<std::string> Config;
  std::optional<double> SearchTime;
  std::optional<double> TotalTime;
  int64_t TotalSizeBytes = 0;
};

// The columns a Simulation is read from, in this order.
std::array<sql::Dest, 6> rowDestinations(Simulation& s);

// Members in declaration order, every one always present.
void writeSimulation(json::Writer& out, const Simulation& s);
// The same in three steps, for a configuration written in parts: the
// members up to the configuration's key, then (once the caller has written
// the configuration) the rest.
void writeSimulationHead(json::Writer& out, const Simulation& s);
void writeSimulationTail(json::Writer& out, const Simulation& s);

}  // namespace server::catalogue
