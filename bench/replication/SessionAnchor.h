// A careful hand-made sync on SQLite's session extension, the bench's anchor for small
// exchanges: what an application that records its own edits and ships changesets would pay.
#pragma once

#include <string>

// Opens db, records the edits of one transaction with a session on table: count runs of
// update (one parameter, the key, drawn from 1..rows by seed, as the bench's own edits are).
// Then takes the changeset and writes it to changesetPath. Returns the milliseconds spent
// taking the changeset (sqlite3session_changeset), which the anchor counts; on failure sets
// *failure.
double SessionEdit(const std::string& db, const std::string& table, const std::string& update,
                   long rows, long count, unsigned seed, const std::string& changesetPath,
                   std::string* failure);

// Applies b's changeset to a and a's to b: one transaction per file, rollback journal,
// synchronous FULL, a 32 MiB page cache. A row changed on both sides takes the incoming change.
bool ApplyChangesets(const std::string& a, const std::string& b, const std::string& changesetA,
                     const std::string& changesetB, std::string* failure);
