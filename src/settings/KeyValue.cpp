// GetKeyValue: the key=value lookup used on the settings file and on the command line.
#include <cstddef>
#include <string>

#include "settings/Settings.h"

namespace quorvel {

namespace {

char FoldCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The position of the first occurrence of needle in text at or after from, letters compared
// without regard to case; npos when there is none.
std::size_t FindIgnoringCase(const std::string& text, const std::string& needle, std::size_t from) {
    if (needle.size() > text.size()) return std::string::npos;
    for (std::size_t pos = from; pos + needle.size() <= text.size(); ++pos) {
        std::size_t i = 0;
        while (i < needle.size() && FoldCase(text[pos + i]) == FoldCase(needle[i])) ++i;
        if (i == needle.size()) return pos;
    }
    return std::string::npos;
}

std::string TrimSpaces(const std::string& text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string GetKeyValue(const std::string& key, std::string& text) {
    const std::string_view crLf = kCrLf;
    if (text.size() < crLf.size() ||
        text.compare(text.size() - crLf.size(), crLf.size(), crLf) != 0) {
        text += kCrLf;
    }
    // The first occurrence of the key decides, wherever it stands.
    const std::size_t keyAt = FindIgnoringCase(text, key, 0);
    if (keyAt == std::string::npos) return {};
    // The first "=" from the key's start on, even on a later line.
    const std::size_t equalsAt = text.find('=', keyAt);
    if (equalsAt == std::string::npos) return {};
    // Always found: the text ends with CrLf.
    const std::size_t lineEnd = text.find(kCrLf, equalsAt);
    return TrimSpaces(text.substr(equalsAt + 1, lineEnd - equalsAt - 1));
}

}  // namespace quorvel
