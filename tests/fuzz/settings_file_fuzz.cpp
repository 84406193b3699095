// Fuzzes the reading of Quorvel.ini: any bytes must read without a crash or a hang, fill exactly
// one target list per source, and leave the numbers in their ranges.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/sim/SimPlatform.h"
#include "settings/Settings.h"

namespace {

// mkdtemp fills in the X's inside pattern itself, so dir points into this local array; returning
// std::string copies the path before the array goes away.
std::string MakeFolder() {
    char pattern[] = "/tmp/quorvel-fuzz-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) std::abort();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Made once per process; each later input overwrites the same Quorvel.ini in it.
    static const std::string folder = MakeFolder();
    {
        // The inner block closes the stream, so the bytes are flushed to disk before
        // ReadSettingFile runs.
        std::ofstream out(folder + "/Quorvel.ini", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    quorvel::SimPlatform platform;
    auto form = platform.createForm("frmFuzz", quorvel::FormStyle::kSizable);
    quorvel::ListBox* sources = form->addListBox("lstSourceFiles", -1, {0, 0, 100, 100}, 0);
    quorvel::ListBox* element0 = form->addListBox("lstTargetFiles", 0, {0, 0, 100, 100}, 1);
    quorvel::TargetListArray targets(*form, *element0, 1);
    quorvel::RunValues values;
    values.WorkDir = folder + "/";

    quorvel::ReadSettingFile(quorvel::SyncListWindow{*sources, targets}, values, platform);

    // Element 0 exists from the start and stays when no source was read: 0 sources still mean 1
    // list, 3 sources mean 3.
    const int expectedLists = sources->count() == 0 ? 1 : sources->count();
    if (targets.size() != expectedLists) std::abort();
    for (int i = 0; i < expectedLists; ++i) {
        if (!targets.exists(i)) std::abort();
    }
    // Whole minutes only: 0 and 120 pass, 90 aborts.
    if (values.IntervalSeconds % 60 != 0) std::abort();
    // The slash appended to WorkDir above must be gone after the read.
    if (values.WorkDir != folder) std::abort();
    return 0;
}
