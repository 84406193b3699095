// The replication engine as the synchronization run sees it.
//
// The shape is what the pair synchronization needs of an engine, in the order it asks for it:
// the engine object `DBEngine`, its workspace 0, `OpenDatabase` given the source path alone,
// `Synchronize` given the target path and the exchange type, and `Close`. The SQLite engine in
// src/replication implements it; tests substitute a scripted engine.
//
// Paths are the texts of the sync list, passed on as they are: a local path, or the name of a
// replica on another machine, ssh://[user@]host[:port]/path (a local file whose name begins with
// "ssh:" is named "./ssh:..."). The engine alone reads them.
//
// All calls happen on the caller's thread and block until the engine is done. A local exchange
// never yields to the event queue; an exchange with a remote replica calls the platform's yield()
// while it waits on the network (about every 50 ms), so the program's handlers may run inside
// Synchronize as they do inside its other yields. Every failure comes back as a Status whose
// message says what went wrong; no call throws.
#pragma once

#include <memory>
#include <string>

#include "platform/Status.h"

namespace quorvel {

// The only exchange type the tool uses: the two-way exchange.
inline constexpr int kTwoWayExchange = 4;

// An open source replica. Destroying it without Close() closes it too (and discards nothing that
// a finished Synchronize committed).
class Database {
public:
    virtual ~Database() = default;

    // Exchanges changes with the replica at targetPath in both directions. Any exchangeType other
    // than kTwoWayExchange fails without touching either file.
    virtual Status Synchronize(const std::string& targetPath, int exchangeType) = 0;

    // Closes the source. After Close() (successful or not) the object must not be used again.
    virtual Status Close() = 0;
};

class Workspace {
public:
    virtual ~Workspace() = default;

    // Opens the replica at path, shared and writable. On success *database holds the open
    // replica; on failure it is left empty.
    virtual Status OpenDatabase(const std::string& path, std::unique_ptr<Database>* database) = 0;
};

class DBEngine {
public:
    virtual ~DBEngine() = default;

    // The engine's workspaces; item 0 is the default workspace. Returns nullptr for an index that
    // does not exist. The engine owns the workspace.
    virtual Workspace* Workspaces(int index) = 0;
};

}  // namespace quorvel
