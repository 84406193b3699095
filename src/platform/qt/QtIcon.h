// The tool's icon, 32 x 32 and 16 x 16 pixels in 16 colours, embedded in the program.
#pragma once

#include <QIcon>

namespace quorvel::qt {

QIcon ToolIcon();

}  // namespace quorvel::qt
