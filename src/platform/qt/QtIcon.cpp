#include "platform/qt/QtIcon.h"

#include <QPixmap>

// The resources live in a static library, so they are registered by hand (at the global scope,
// as Qt's macro requires).
static void RegisterToolResources() { Q_INIT_RESOURCE(quorvel); }

namespace quorvel::qt {

QIcon ToolIcon() {
    static const QIcon icon = [] {
        RegisterToolResources();
        QIcon made;
        made.addPixmap(QPixmap(QStringLiteral(":/quorvel/quorvel32.xpm")));
        made.addPixmap(QPixmap(QStringLiteral(":/quorvel/quorvel16.xpm")));
        return made;
    }();
    return icon;
}

}  // namespace quorvel::qt
