// The contents of the settings file as the settings dialog writes it.
#include <cerrno>
#include <string>

#include "settings/Settings.h"

namespace quorvel {

namespace {

// One key=path line. The reader cuts an entry at a comma outside double quotes, so a path that
// holds a comma gets its whole line enclosed in double quotes, which the reader takes whole.
std::string PathLine(const char* key, const std::string& path) {
    std::string line = std::string(key) + "=" + path;
    if (path.find(',') != std::string::npos) line = "\"" + line + "\"";
    return line + kCrLf;
}

}  // namespace

std::string SaveFailureReason(const Status& failure) {
    switch (failure.systemError()) {
        case EACCES:
        case EPERM:
            return "書き込む権限がありません";
        case EROFS:
            return "読み取り専用のファイルシステムです";
        case ENOSPC:
        case EDQUOT:
            return "ディスクの空き容量が足りません";
        case EISDIR:
            return "同じ名前のフォルダーがあります";
        case ENOENT:
        case ENOTDIR:
            return "保存先のフォルダーがありません";
        default:
            return failure.message();
    }
}

std::string FormatSettingFile(const std::string& intervalText, const std::string& startUpText,
                              const SyncListWindow& window) {
    std::string contents;
    contents += "IntervalTime=" + intervalText + kCrLf;
    contents += "StartUpTime=" + startUpText + kCrLf;
    const int sources = window.lstSourceFiles.count();
    for (int i = 0; i < sources; ++i) {
        contents += PathLine("SourceFile", window.lstSourceFiles.item(i));
        if (!window.lstTargetFiles.exists(i)) continue;
        const ListBox& targets = window.lstTargetFiles[i];
        const int count = targets.count();
        for (int t = 0; t < count; ++t) contents += PathLine("TargetFile", targets.item(t));
    }
    return contents;
}

}  // namespace quorvel
