// What every handler works on: the store and the two roots on disk. main.cpp
// makes one at start-up and hands it to each route; a test makes its own
// over a temporary tree.
#pragma once

#include <mutex>
#include <string>

#include "server/catalogue/change_events.h"
#include "server/catalogue/records_store.h"
#include "server/catalogue/simulation_lock.h"
#include "server/catalogue/transcoder.h"
#include "sql/database.h"

namespace server::catalogue {

struct Catalogue {
  // Waits for a lock held elsewhere (the busy timeout), as every write must.
  sql::Database& store;
  // The same file for reads on an event loop: every setting of `store` but
  // the busy timeout, which is 0, so a read never waits for a lock held
  // elsewhere; it fails with "database is locked" and the request moves to
  // a pool thread, where it runs on `store`.
  sql::Database& loopStore;
  // One directory per simulation, named as the simulation.
  std::string resultsRoot;
  // The front end, "index.html" at its top.
  std::string frontendRoot;
  // Where changes are told to live listeners; none in a test that doesn't ask.
  ChangeEvents* changes = nullptr;

  // What every change of this catalogue shares, here so that a test that
  // makes a Catalogue owns all the state its handlers touch. Handlers see
  // the Catalogue as const; taking a lock is no change of the catalogue.
  // The locks of simulations' names and ids (simulation_lock.h).
  mutable LockTable locks{};
  // One conversion at a time per output path (transcoder.h).
  mutable ConversionLocks conversions{};
  // Writes of run records take turns (records_store.h).
  mutable RecordWriteQueue recordWrites{};
  // Creations run one at a time, from the duplicate look-up to the insert:
  // otherwise two at once could pick the same name, or store one
  // configuration twice.
  mutable std::mutex creation{};

  // Tells listeners of a change that has succeeded: one line in each handler.
  void publishChange(Change kind, int64_t id, std::string_view name, const ChangeDetail& detail = {}) const {
    if (changes) changes->publish(kind, id, name, detail);
  }
};

}  // namespace server::catalogue
