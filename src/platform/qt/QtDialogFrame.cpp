#include "platform/qt/QtDialogFrame.h"

#include <QAbstractButton>
#include <QEvent>
#include <QIcon>
#include <QPointer>
#include <QTimer>

namespace quorvel::qt {

namespace {

class RestoreWhenMinimized : public QObject {
public:
    explicit RestoreWhenMinimized(QWidget* dialog) : QObject(dialog), dialog_(dialog) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == dialog_ && event->type() == QEvent::WindowStateChange &&
            dialog_->isMinimized()) {
            // After the change has been handled: a restore from inside it would be undone.
            QTimer::singleShot(0, dialog_, [dialog = dialog_] {
                if (!dialog || !dialog->isVisible()) return;
                dialog->setWindowState(dialog->windowState() & ~Qt::WindowMinimized);
                dialog->showNormal();
                dialog->raise();
                dialog->activateWindow();
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<QWidget> dialog_;
};

}  // namespace

void KeepRestored(QWidget* dialog) {
    if (dialog == nullptr) return;
    dialog->installEventFilter(new RestoreWhenMinimized(dialog));
}

QMessageBox* NewPlainMessageBox(QWidget* owner, const QString& text, const QString& title) {
    auto* box = new QMessageBox(owner);
    box->setIcon(QMessageBox::NoIcon);
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    box->setStandardButtons(QMessageBox::Ok);
    // Some styles put an icon on a dialog's buttons; the program's OK is a word alone.
    for (QAbstractButton* button : box->buttons()) button->setIcon(QIcon());
    box->setWindowFlags(kDialogWindowFlags);
    box->setWindowTitle(title);
    box->setWindowModality(Qt::ApplicationModal);
    KeepRestored(box);
    return box;
}

}  // namespace quorvel::qt
