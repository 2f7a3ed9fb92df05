// A run's status as its answers show it, shared by PUT .../ID/status and
// GET .../records.
#pragma once

#include "json/writer.h"
#include "server/catalogue/records_store.h"

namespace server::api {

// {"state","started_at","ended_at","host","command","commit","message"},
// null for each member never given.
void writeStatus(json::Writer& out, const catalogue::RunStatus& s);

}  // namespace server::api
