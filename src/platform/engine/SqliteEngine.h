// The SQLite replication engine behind the platform's DBEngine interface.
//
// MakeSqliteEngine() returns an engine that owns its single workspace; databases opened through
// it are owned by the caller's unique_ptr. Each Synchronize is one Exchange() from Replica.h.
// Sources and targets are local paths or remote names (ssh://...); a remote
// source is checked when it is exchanged, not when it is opened, so that opening costs no
// connection.
#pragma once

#include <functional>
#include <memory>

#include "platform/ReplicationEngine.h"

namespace quorvel::replication {

// waiting is handed to every exchange as ExchangeOptions::waiting: called about every 50 ms on
// the calling thread while an exchange with a remote replica waits on the network (the desktop
// program yields to its event queue there). Empty: nothing is called.
std::unique_ptr<DBEngine> MakeSqliteEngine(std::function<void()> waiting = {});

}  // namespace quorvel::replication
