// A rename changes a row and a directory in two steps. A note of the rename
// in progress, kept in the store, lets the next start finish a rename that a
// crash cut off between the two, before the start-up pass could take the
// moved directory for a simulation of its own.
#pragma once

#include <string>

#include "server/catalogue/catalogue.h"
#include "sql/database.h"

namespace server::catalogue {

// Creates the note table when missing; a failure is logged (every rename
// then fails at its note, before anything moves).
void initRenameJournal(sql::Database& store);

// Completes or drops every rename noted but not finished. Runs at start,
// before the results root is synchronised.
void finishPendingRenames(const Catalogue& cat);

// Brackets one rename: noted before the directory moves, dropped once the
// row says where the directory is. A rename whose note could not be written
// (a failure) must not move anything. A note that can't be dropped
// is logged; the next start finds it and compares the directories again.
base::Status noteRename(sql::Database& store, const std::string& oldName, const std::string& newName);
void dropRenameNote(sql::Database& store, const std::string& oldName);

// A rename from or to this name is noted and not yet finished.
bool renameInFlight(sql::Database& store, const std::string& name);

}  // namespace server::catalogue
