// What the tests of the remote link share: values of each storage class, files and scripts, and
// channel options.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "replication/remote/link/Channel.h"
#include "replication/remote/link/Location.h"
#include "replication/remote/link/Wire.h"

namespace quorvel::replication::linktest {

using namespace std::chrono_literals;

// A path that cannot be opened reads as an empty string and raises no error; the wait on a /proc
// entry in fake_ssh_test.cpp takes that as the process being gone.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteScript(const std::string& path, const std::string& body) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body; }
    // The stream above is closed before this, so the script is complete and no longer open for
    // writing when it is run; Linux refuses to execute a file that is still open for writing.
    chmod(path.c_str(), 0755);
}

inline Value Int(int64_t i) {
    Value v;
    v.type = SQLITE_INTEGER;
    v.i = i;
    return v;
}
inline Value Real(double d) {
    Value v;
    v.type = SQLITE_FLOAT;
    v.d = d;
    return v;
}
// Text and blobs both keep their bytes in s and differ only in type, so Blob goes through here.
inline Value Text(std::string s, int type = SQLITE_TEXT) {
    Value v;
    v.type = type;
    v.s = std::move(s);
    return v;
}
inline Value Blob(std::string s) { return Text(std::move(s), SQLITE_BLOB); }
inline Value Null() { return Value{}; }

// The loop takes bytes as unsigned char: a signed 0xaf would be negative and index before digits.
// Here it gives 10 and 15, so "af".
inline std::string Hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Same storage class and the same bits (so -0.0 and NaN compare too).
inline void ExpectSameValue(const Value& got, const Value& want, const std::string& what) {
    EXPECT_EQ(got.type, want.type) << what;
    // The wanted type picks the field to compare; for a NULL the type alone counts.
    if (want.type == SQLITE_INTEGER) {
        EXPECT_EQ(got.i, want.i) << what;
    }
    if (want.type == SQLITE_FLOAT) {
        uint64_t a, b;
        std::memcpy(&a, &got.d, 8);
        std::memcpy(&b, &want.d, 8);
        EXPECT_EQ(a, b) << what;
    }
    if (want.type == SQLITE_TEXT || want.type == SQLITE_BLOB) {
        // Compared inside EXPECT_TRUE so that a mismatch prints what, not long or binary contents.
        EXPECT_TRUE(got.s == want.s) << what;
    }
}

inline ChannelOptions Options(std::chrono::milliseconds silence,
                              std::function<void()> waiting = {}) {
    ChannelOptions options;
    options.silence = silence;
    options.waiting = std::move(waiting);
    return options;
}

// Covers an empty payload, one of 4 MiB (4 << 20 = 4194304 bytes) and a type above 127, which a
// signed byte would turn negative. The short last frame shows that the boundaries still hold after
// the big ones.
inline std::vector<Frame> SampleFrames() {
    return {{1, "hello"},
            {2, ""},
            {3, std::string(4 << 20, 'b')},
            {200, std::string(70000, 'c')},
            {4, "last"}};
}

inline RemoteLocation At(std::string host, std::string path, int port = 0, std::string user = "") {
    RemoteLocation location;
    location.host = std::move(host);
    location.path = std::move(path);
    location.port = port;
    location.user = std::move(user);
    return location;
}

}  // namespace quorvel::replication::linktest
