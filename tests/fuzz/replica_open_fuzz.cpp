// Fuzzes the engine with damaged replica files. Each input is a list of patches, five bytes each
// (a little-endian offset into the file and a byte to XOR there), applied to a good replica; an
// input whose length leaves one byte over also cuts the file at the first patch's offset. The
// damaged file is exchanged with an intact replica of its set, both ways, and its status and
// conflicts are read: nothing may crash or hang, and an exchange that fails leaves the intact
// replica byte for byte as it was.
#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "replication/Replica.h"

namespace {

namespace replication = quorvel::replication;

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
}

void Must(bool ok) {
    if (!ok) std::abort();
}

struct Templates {
    std::string folder;
    std::string replica;  // a replica with rows and a change not yet exchanged
    std::string peer;     // a clone of it
};

const Templates& GetTemplates() {
    static const Templates templates = [] {
        char pattern[] = "/tmp/quorvel-replica-fuzz-XXXXXX";
        Must(mkdtemp(pattern) != nullptr);
        Templates t;
        t.folder = pattern;
        const std::string a = t.folder + "/a.MDB";
        const std::string b = t.folder + "/b.MDB";
        sqlite3* db = nullptr;
        Must(sqlite3_open(a.c_str(), &db) == SQLITE_OK);
        Must(sqlite3_exec(db,
                          "CREATE TABLE t(id TEXT PRIMARY KEY, n INTEGER, r REAL, b BLOB);"
                          "CREATE TABLE c(x INTEGER, y TEXT, PRIMARY KEY(x, y)) WITHOUT ROWID;"
                          "INSERT INTO t VALUES('a', 1, 1.5, x'00ff'), ('b', NULL, 2.0, NULL);"
                          "INSERT INTO c VALUES(1, 'one'), (2, 'two');",
                          nullptr, nullptr, nullptr) == SQLITE_OK);
        sqlite3_close(db);
        replication::InitReport report;
        Must(replication::Init(a, &report).ok());
        std::string id;
        Must(replication::Clone(a, b, &id).ok());
        Must(sqlite3_open(a.c_str(), &db) == SQLITE_OK);
        Must(sqlite3_exec(db, "UPDATE t SET n = 2 WHERE id = 'a'; DELETE FROM c WHERE x = 2;",
                          nullptr, nullptr, nullptr) == SQLITE_OK);
        sqlite3_close(db);
        t.replica = ReadBytes(a);
        t.peer = ReadBytes(b);
        return t;
    }();
    return templates;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Templates& t = GetTemplates();
    std::string damaged = t.replica;
    for (std::size_t i = 0; i + 5 <= size; i += 5) {
        const std::uint32_t offset = data[i] | (data[i + 1] << 8) | (data[i + 2] << 16) |
                                     (static_cast<std::uint32_t>(data[i + 3]) << 24);
        damaged[offset % damaged.size()] ^= static_cast<char>(data[i + 4]);
    }
    if (size % 5 == 1 && size > 5) {
        const std::uint32_t cut = (data[0] | (data[1] << 8)) % damaged.size();
        damaged.resize(cut);
    }
    const std::string damagedPath = t.folder + "/damaged.MDB";
    const std::string peerPath = t.folder + "/peer.MDB";
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        std::remove((damagedPath + suffix).c_str());
        std::remove((peerPath + suffix).c_str());
    }
    WriteBytes(damagedPath, damaged);
    WriteBytes(peerPath, t.peer);

    replication::ExchangeStats stats;
    if (!replication::Exchange(damagedPath, peerPath, &stats).ok()) {
        Must(ReadBytes(peerPath) == t.peer);
    }
    const std::string peerBefore = ReadBytes(peerPath);
    if (!replication::Exchange(peerPath, damagedPath, &stats).ok()) {
        Must(ReadBytes(peerPath) == peerBefore);
    }
    replication::ReplicaStatus status;
    (void)replication::GetStatus(damagedPath, &status);
    std::vector<replication::ConflictRecord> conflicts;
    (void)replication::ListConflicts(damagedPath, &conflicts);
    return 0;
}
