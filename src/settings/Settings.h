// The settings file Quorvel.ini: the value lookup, the reading into a window's sync list and the
// run-time values, and the writing of its contents.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Platform.h"
#include "settings/RunValues.h"
#include "settings/SyncListWindow.h"

namespace quorvel {

// The key=value lookup. Appends CrLf to text itself when it does not end with one. Gives the text
// strictly between the first "=" at or after the first occurrence of key (letters compared
// without regard to case) and the next CrLf, without leading and trailing spaces; an empty text
// when the key or the "=" is missing. Never fails.
std::string GetKeyValue(const std::string& key, std::string& text);

// Reads the settings file in values.WorkDir into window (whose lists must be empty, with target
// list 0 alone) and sets IntervalSeconds, LastSyncTime and StartUpSeconds. Removes a trailing
// path separator from WorkDir in every case. When the file is missing or cannot be read, shows a
// message box and changes nothing else. Returns the settings path, or an empty text when there
// was no file.
std::string ReadSettingFile(SyncListWindow window, RunValues& values, Platform& platform);

// The entries of a settings file: fields ended by commas or line ends (CrLf, LF or CR alone),
// without surrounding spaces and tabs; a field that opens with a double quote runs to the next
// double quote (or the end of its line), and text after the closing quote up to the next comma
// or line end is dropped.
std::vector<std::string> ReadEntries(std::string_view contents);

// One source of a sync list and its targets, in the file's order.
struct SyncListSource {
    std::string source;
    std::vector<std::string> targets;
};
// The sync list that a settings file's contents hold, by the rules ReadSettingFile reads it
// with: each SourceFile entry opens a source, each TargetFile entry after it is one of its
// targets, and targets before the first source belong nowhere.
std::vector<SyncListSource> ReadSyncList(std::string_view contents);

// The settings path: WorkDir, the separator and Quorvel.ini.
std::string SettingFilePath(const RunValues& values, Platform& platform);

// Whether the settings file can be read: a file that cannot be read, or a folder in its place,
// counts as missing, as ReadSettingFile takes it.
bool SettingFileReadable(const RunValues& values, Platform& platform);

// --- Numbers, as the settings file and the command line write them ---

// Rounds to the nearest whole number, halves to the even neighbour (2.5 gives 2, 3.5 gives 4).
std::int64_t RoundHalfEven(double value);
// The longest leading decimal number of text (after leading spaces): optional sign, digits,
// optional fraction; full-width digits, sign and decimal point count as their ASCII forms. found
// (when given) tells whether there was one; without one the value is 0.
double LeadingNumber(std::string_view text, bool* found = nullptr);
std::int32_t ClampToInt32(std::int64_t value);

// The contents that the settings writing produces for these fields and this sync list: the
// IntervalTime and StartUpTime lines, then each source with its targets, every line ended by
// CrLf. A line whose path holds a comma is enclosed in double quotes so that it reads back whole.
// Why saving the settings file failed, as the user reads it: in Japanese for the common causes
// (no permission, a read-only file system, a full disk, a folder in the way, a missing folder),
// else the system's own text.
std::string SaveFailureReason(const Status& failure);

std::string FormatSettingFile(const std::string& intervalText, const std::string& startUpText,
                              const SyncListWindow& window);

}  // namespace quorvel
