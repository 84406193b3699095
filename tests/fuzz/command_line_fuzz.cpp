// Fuzzes the command-line handling: any text handed to cmdCommandLine must either return without
// effect or run once and end the process, never crash or hang. A text without "/S" (in either
// letter case) never ends the process, and "/S" alone always does. The working folder holds no
// settings file, so a run ends at once and the exit status is 1.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mainwindow/MainWindow.h"
#include "platform/sim/SimPlatform.h"
#include "settings/RunValues.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool inFolder = [] {
        char pattern[] = "/tmp/quorvel-cmdline-fuzz-XXXXXX";
        return mkdtemp(pattern) != nullptr && chdir(pattern) == 0;
    }();
    if (!inFolder) std::abort();

    const std::string original(reinterpret_cast<const char*>(data), size);
    std::string upper = original;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }

    quorvel::SimPlatform platform;
    // Every wait ends after a few yields, however long the delay: nothing else is due.
    platform.setYieldStep(1e7);
    quorvel::RunValues values;
    quorvel::MainWindow window(platform, values);
    window.Load();

    std::string line = original;
    bool ended = false;
    try {
        window.cmdCommandLine(line);
    } catch (const quorvel::SimProcessEnded& end) {
        ended = true;
        if (end.status != 1) std::abort();
    }
    if (line.substr(0, upper.size()) != upper) std::abort();
    if (upper.find("/S") == std::string::npos && ended) std::abort();
    if (upper == "/S" && !ended) std::abort();
    return 0;
}
