// The working folder of a start from the desktop menu. The desktop entry starts the program with
// QUORVEL_DESKTOP_START=1, and such a start works in a folder of its own,
// ${XDG_DATA_HOME:-~/.local/share}/quorvel (made on first use), so that the sync list and the run
// log do not lie loose in the home folder. Where ~/Quorvel.ini already exists, the start stays in
// the home folder as before, so nobody's sync list disappears. Every other start works in the
// folder it was started in.
#pragma once

#include <optional>
#include <string>

namespace quorvel::app {

inline constexpr const char* kDesktopStartVariable = "QUORVEL_DESKTOP_START";

// The folder a desktop start works in, for the given HOME and XDG_DATA_HOME (either may be
// empty); nullopt without a home folder. Makes nothing.
std::optional<std::string> DesktopFolder(const std::string& home, const std::string& dataHome);

// When the environment says the program was started from the desktop menu, makes the folder
// (and its parents, private to the user) and changes to it. Gives the line to write on standard
// error when that fails; the program then stays in the folder it was started in.
std::optional<std::string> EnterDesktopFolder();

}  // namespace quorvel::app
