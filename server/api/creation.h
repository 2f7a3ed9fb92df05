// The creation of a simulation from a checked configuration, shared by the
// two creation routes so that they run under one lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/catalogue/catalogue.h"

namespace server::api {

struct CreationRequest {
  std::string config;               // checked already (checkConfig)
  std::optional<std::string> name;  // a plain name (trimmed), else simulation_N
  bool fresh = false;               // a new run even when the same text exists
};

struct Created {
  int64_t id = 0;
  std::string name;
  bool existed = false;  // the run of the same text was there already
};

// The checks of a posted configuration, failing with code 400 and the
// creation's texts ("Config cannot be empty", ...).
ApiStatus checkCreationConfig(std::string_view config);

// Creations run one at a time, from the duplicate look-up to the insert,
// so `existed` is decided under the lock. Fails with 409 "A simulation with
// that name already exists" or 500 "Failed to create" (logged).
ApiResult<Created> createRun(const catalogue::Catalogue& cat, CreationRequest request);

}  // namespace server::api
