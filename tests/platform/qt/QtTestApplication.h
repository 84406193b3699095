// The QApplication that the Qt tests run in: made once, before the first test, on the offscreen
// platform unless QT_QPA_PLATFORM names another; and helpers shared by the Qt tests.
#pragma once

#include <QElapsedTimer>
#include <functional>

#include "platform/Platform.h"

namespace quorvel::qt {

// Yields until done() holds or limitMs passed; returns done().
bool YieldUntil(Platform& platform, const std::function<bool()>& done, int limitMs = 5000);
// Yields for about ms milliseconds.
void YieldFor(Platform& platform, int ms);

}  // namespace quorvel::qt
