#include "DesktopFolder.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace quorvel::app {

namespace {

std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

std::optional<std::string> DesktopFolder(const std::string& home, const std::string& dataHome) {
    namespace fs = std::filesystem;
    if (home.empty() || !fs::path(home).is_absolute()) return std::nullopt;
    std::error_code ignored;
    // A sync list already in the home folder (or anything standing in its place) keeps the
    // start there.
    if (fs::symlink_status(fs::path(home) / "Quorvel.ini", ignored).type() !=
        fs::file_type::not_found) {
        return home;
    }
    // A relative XDG_DATA_HOME is ignored, as the XDG rules say.
    const fs::path data = !dataHome.empty() && fs::path(dataHome).is_absolute()
                              ? fs::path(dataHome)
                              : fs::path(home) / ".local" / "share";
    return (data / "quorvel").string();
}

std::optional<std::string> EnterDesktopFolder() {
    namespace fs = std::filesystem;
    if (Variable(kDesktopStartVariable) != "1") return std::nullopt;
    const std::optional<std::string> folder =
        DesktopFolder(Variable("HOME"), Variable("XDG_DATA_HOME"));
    if (!folder) return std::string("quorvel: HOME is not set; working in the current folder");
    std::error_code error;
    if (!fs::is_directory(*folder, error)) {
        // The folders made are the user's alone, as the XDG rules ask of the data folder.
        fs::path made;
        for (const fs::path& part : fs::path(*folder)) {
            made /= part;
            if (fs::is_directory(made, error)) continue;
            if (!fs::create_directory(made, error) && error) break;
            fs::permissions(made, fs::perms::owner_all, error);
            if (error) break;
        }
    }
    if (!error) fs::current_path(*folder, error);
    if (error) {
        return "quorvel: cannot work in " + *folder + ": " + error.message() +
               "; working in the current folder";
    }
    return std::nullopt;
}

}  // namespace quorvel::app
