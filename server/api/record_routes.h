// Run records under "/api/catalogue/": creation for scripts, metric
// series, tags, notes, status, and every run's records in one answer.
#pragma once

#include <string>

#include "http/message.h"
#include "server/catalogue/catalogue.h"

namespace server::api {

using catalogue::Catalogue;

// POST .../create.
void createCatalogueRun(const Catalogue& cat, http::ResponseWriter& w, http::Request& r);
// POST and GET .../ID/metrics, GET .../ID/metrics/KEY (the key is the path
// after "metrics/").
void postMetrics(const Catalogue& cat, http::ResponseWriter& w, http::Request& r, const std::string& idStr);
void getMetrics(const Catalogue& cat, http::ResponseWriter& w, http::Request& r, const std::string& idStr);
void getMetricSeries(const Catalogue& cat, http::ResponseWriter& w, http::Request& r, const std::string& idStr);
// GET .../series?ids=...&key=...
void getSeries(const Catalogue& cat, http::ResponseWriter& w, http::Request& r);
// PUT .../ID/tags, .../ID/note, .../ID/status.
void putTags(const Catalogue& cat, http::ResponseWriter& w, http::Request& r, const std::string& idStr);
void putNote(const Catalogue& cat, http::ResponseWriter& w, http::Request& r, const std::string& idStr);
void putStatus(const Catalogue& cat, http::ResponseWriter& w, http::Request& r, const std::string& idStr);
// GET .../records, and .../records?ids=1,2,3 for those runs alone.
void getRecords(const Catalogue& cat, http::ResponseWriter& w, http::Request& r);

}  // namespace server::api
