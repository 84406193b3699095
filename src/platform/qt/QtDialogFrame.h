// The frame of the program's dialogs (the settings dialog, message boxes, the file chooser): a
// title and a close box, no minimize or maximize button; and a guard that brings a minimized
// modal dialog back at once, since the window below it takes no input and a session without a
// taskbar has no other way back to it.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QWidget>
#include <Qt>

namespace quorvel::qt {

inline constexpr Qt::WindowFlags kDialogWindowFlags =
    Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
    Qt::WindowCloseButtonHint;

// Restores the dialog whenever it is minimized (by the window manager, a key, the program). The
// guard belongs to the dialog and goes with it.
void KeepRestored(QWidget* dialog);

// A new message box as the program shows them: the plain text, an OK button only without an
// icon, no icon of its own, the dialog's frame, application modal, kept restored. Owned by
// owner when given, else by the caller.
QMessageBox* NewPlainMessageBox(QWidget* owner, const QString& text, const QString& title);

}  // namespace quorvel::qt
