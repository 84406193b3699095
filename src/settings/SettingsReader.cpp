// ReadSettingFile: reads Quorvel.ini into a window's sync list and the run-time values; and the
// entry reading that splits the file into fields.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "settings/Settings.h"

namespace quorvel {

namespace {

constexpr const char* kMissingMessage = "Quorvel.ini（設定ファイル）が見つかりませんでした";
constexpr const char* kUnreadableMessage = "Quorvel.ini（設定ファイル）を読み込めませんでした";

// The interval in minutes is clamped so that its seconds fit a signed 32-bit integer.
constexpr std::int64_t kMaxIntervalMinutes = 35'791'394;

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Steps over one line end at pos (CrLf, LF alone or CR alone).
std::size_t SkipLineEnd(std::string_view text, std::size_t pos) {
    if (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') return pos + 2;
    return pos + 1;
}

std::int32_t IntervalSecondsOf(const std::string& intervalText) {
    std::int64_t minutes = RoundHalfEven(LeadingNumber(intervalText));
    if (minutes > kMaxIntervalMinutes) minutes = kMaxIntervalMinutes;
    if (minutes < -kMaxIntervalMinutes) minutes = -kMaxIntervalMinutes;
    return static_cast<std::int32_t>(minutes * 60);
}

}  // namespace

std::vector<std::string> ReadEntries(std::string_view contents) {
    std::vector<std::string> entries;
    std::size_t pos = 0;
    const std::size_t size = contents.size();
    while (pos < size) {
        while (pos < size && IsBlank(contents[pos])) ++pos;
        std::string field;
        if (pos < size && contents[pos] == '"') {
            // A quoted field runs to the closing quote, commas and blanks included, or to the
            // end of its line when the quote is never closed.
            std::size_t end = pos + 1;
            while (end < size && contents[end] != '"' && !IsLineEnd(contents[end])) ++end;
            field.assign(contents.substr(pos + 1, end - pos - 1));
            pos = end;
            if (pos < size && contents[pos] == '"') ++pos;
            // Whatever follows the closing quote up to the next comma or line end is dropped.
            while (pos < size && contents[pos] != ',' && !IsLineEnd(contents[pos])) ++pos;
        } else {
            std::size_t end = pos;
            while (end < size && contents[end] != ',' && !IsLineEnd(contents[end])) ++end;
            std::size_t last = end;
            while (last > pos && IsBlank(contents[last - 1])) --last;
            field.assign(contents.substr(pos, last - pos));
            pos = end;
        }
        entries.push_back(std::move(field));
        if (pos < size) pos = contents[pos] == ',' ? pos + 1 : SkipLineEnd(contents, pos);
    }
    return entries;
}

std::string SettingFilePath(const RunValues& values, Platform& platform) {
    return values.WorkDir + platform.pathSeparator() + kSettingFileName;
}

bool SettingFileReadable(const RunValues& values, Platform& platform) {
    std::string contents;
    return platform.fileSystem().readAll(SettingFilePath(values, platform), &contents).ok();
}

std::vector<SyncListSource> ReadSyncList(std::string_view contents) {
    std::vector<SyncListSource> list;
    for (std::string& entry : ReadEntries(contents)) {
        if (std::string source = GetKeyValue("SourceFile", entry); !source.empty()) {
            list.push_back({std::move(source), {}});
        } else if (std::string target = GetKeyValue("TargetFile", entry); !target.empty()) {
            // Targets before the first source belong nowhere.
            if (!list.empty()) list.back().targets.push_back(std::move(target));
        }
    }
    return list;
}

std::string ReadSettingFile(SyncListWindow window, RunValues& values, Platform& platform) {
    const std::string separator = platform.pathSeparator();
    std::string& workDir = values.WorkDir;
    if (!separator.empty() && workDir.size() >= separator.size() &&
        workDir.compare(workDir.size() - separator.size(), separator.size(), separator) == 0) {
        workDir.erase(workDir.size() - separator.size());
    }
    const std::string path = SettingFilePath(values, platform);

    FileSystem& fs = platform.fileSystem();
    if (!fs.exists(path)) {
        platform.messageBox(kMissingMessage);
        return {};
    }
    std::string contents;
    if (!fs.readAll(path, &contents).ok()) {
        // A file that is there but cannot be read counts as missing, with its own message.
        platform.messageBox(kUnreadableMessage);
        return {};
    }

    std::string intervalText = GetKeyValue("IntervalTime", contents);
    std::string startUpText = GetKeyValue("StartUpTime", contents);

    int sourceCounter = 0;
    for (const SyncListSource& source : ReadSyncList(contents)) {
        window.lstSourceFiles.addItem(source.source);
        if (sourceCounter > 0) window.lstTargetFiles.create(sourceCounter);
        for (const std::string& target : source.targets)
            window.lstTargetFiles[sourceCounter].addItem(target);
        ++sourceCounter;
    }

    values.IntervalSeconds = IntervalSecondsOf(intervalText);
    values.LastSyncTime = ClampToInt32(RoundHalfEven(platform.clockSeconds()));
    values.StartUpSeconds = ClampToInt32(RoundHalfEven(LeadingNumber(startUpText)));
    return path;
}

}  // namespace quorvel
