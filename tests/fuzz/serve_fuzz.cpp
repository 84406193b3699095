// Fuzzes the far side of the replica protocol with mutated streams: each input is what a near
// side sends, fed to Serve on a copy of a replica (tests/fuzz/serve/far.db; the seeds in
// corpus/serve are the streams of real conversations with it: exchanges either way, status,
// conflicts, clones). Serve must end with the stream, never crash or wait, and leave the replica
// sound: it opens as a replica and passes quick_check.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "replication/Replica.h"
#include "replication/remote/Session.h"
#include "replication/remote/link/Channel.h"

namespace {

namespace replication = quorvel::replication;

void Must(bool ok) {
    if (!ok) std::abort();
}

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Place {
    std::string folder;
    std::string fixture;  // the replica's bytes
    std::string path;     // where each run serves a fresh copy
};

const Place& GetPlace() {
    static const Place place = [] {
        char pattern[] = "/tmp/quorvel-serve-fuzz-XXXXXX";
        Must(mkdtemp(pattern) != nullptr);
        Place p;
        p.folder = pattern;
        p.fixture = ReadBytes(QUORVEL_SERVE_FIXTURE);
        Must(!p.fixture.empty());
        p.path = p.folder + "/far.db";
        return p;
    }();
    return place;
}

// The replica opens as one and its pages are sound.
bool Sound(const std::string& path) {
    replication::ReplicaStatus status;
    if (!replication::GetStatus(path, &status).ok()) return false;
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
    sqlite3_stmt* check = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &check, nullptr) == SQLITE_OK &&
         sqlite3_step(check) == SQLITE_ROW &&
         std::string(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) == "ok";
    sqlite3_finalize(check);
    sqlite3_close(db);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Place& place = GetPlace();
    std::error_code ec;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        std::filesystem::remove(place.path + suffix, ec);
    {
        std::ofstream out(place.path, std::ios::binary | std::ios::trunc);
        out.write(place.fixture.data(), static_cast<std::streamsize>(place.fixture.size()));
        Must(static_cast<bool>(out));
    }
    // The stream on a pipe, whole (inputs stay below its capacity), then its end; what Serve
    // answers goes nowhere.
    int pipeFds[2];
    Must(pipe2(pipeFds, O_CLOEXEC) == 0);
    Must(size <= 60000);
    Must(size == 0 || write(pipeFds[1], data, size) == static_cast<ssize_t>(size));
    close(pipeFds[1]);
    const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    Must(sink >= 0);
    replication::ChannelOptions options;
    options.silence = std::chrono::milliseconds(2000);
    {
        auto channel = replication::MakeFdChannel(pipeFds[0], sink, "the near side", options);
        (void)replication::Serve(place.path, *channel);
    }
    close(pipeFds[0]);
    close(sink);
    // Whatever the stream said, the replica stays sound and nothing is left beside it.
    Must(Sound(place.path));
    for (const auto& entry : std::filesystem::directory_iterator(place.folder))
        if (entry.path() != place.path && entry.path().string() != place.path + "-journal")
            Must(entry.path().string().find(".quorvel-partial") == std::string::npos);
    return 0;
}
