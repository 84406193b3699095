// Fuzzes the key=value lookup with arbitrary texts and keys: it must never fail, and its value is
// always a piece of the text (plus the CrLf it may append) without surrounding spaces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "settings/Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    // The first line (up to the first LF) is the key, the rest the text.
    const std::size_t cut = input.find('\n');
    const std::string key = cut == std::string::npos ? input : input.substr(0, cut);
    std::string text = cut == std::string::npos ? std::string() : input.substr(cut + 1);
    const std::string original = text;

    const std::string value = quorvel::GetKeyValue(key, text);

    if (text != original && text != original + "\r\n") std::abort();
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) std::abort();
    if (text.find(value) == std::string::npos) std::abort();
    return 0;
}
