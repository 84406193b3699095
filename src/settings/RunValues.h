// The run-time values that the whole program shares: one instance, owned by main() (or by a
// test) and handed by reference to the windows.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel {

struct RunValues {
    // The working directory, where the settings file and the run log live.
    std::string WorkDir;
    // WorkDir, the path separator and "LogFile.txt", fixed at start-up.
    std::string LogFilePath;
    // False once a run has missed the settings file; only the banner reads it.
    bool SettingFileFound = true;
    // The interval between scheduled runs, in seconds.
    std::int32_t IntervalSeconds = 0;
    // The reference point of the countdown, in whole seconds of the platform clock.
    std::int32_t LastSyncTime = 0;
    // The start-up delay, in seconds.
    std::int32_t StartUpSeconds = 0;
};

// The line terminator of every file and of the status area.
inline constexpr char kCrLf[] = "\r\n";

inline constexpr const char* kSettingFileName = "Quorvel.ini";
inline constexpr const char* kLogFileName = "LogFile.txt";

}  // namespace quorvel
