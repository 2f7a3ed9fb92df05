// A rename changes a row and a directory in two steps. A note of the rename
// in progress, kept in the store, lets the next start finish a rename that a
// crash cut off between the two, before the start-up pass could take the
// moved directory for a simulation of its own.
#pragma once

#include <string>

namespace server {

// Creates the note table when missing.
void initRenameJournal();

// Completes or drops every rename noted but not finished. Runs at start,
// before the results root is synchronised.
void finishPendingRenames();

// Brackets one rename: noted before the directory moves, dropped once the
// row says where the directory is.
void noteRename(const std::string& oldName, const std::string& newName);
void dropRenameNote(const std::string& oldName);

// A rename from or to this name is noted and not yet finished.
bool renameInFlight(const std::string& name);

}  // namespace server
