#include "platform/qt/QtForm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QIcon>
#include <QKeyEvent>
#include <QWindow>
#include <algorithm>

#include "platform/qt/QtConvert.h"
#include "platform/qt/QtDialogFrame.h"
#include "platform/qt/QtIcon.h"

namespace quorvel::qt {

namespace {

// What the window reports to its form. Cleared when the form goes, before the window is
// deleted.
struct WindowHooks {
    std::function<void()> closeRequest;
    std::function<void()> resized;
    std::function<void()> moved;

    void requestClose(QCloseEvent* event) {
        // The form decides; Qt never closes the window by itself.
        event->ignore();
        std::function<void()> handler = closeRequest;
        if (handler) handler();
    }
    void reportResize() {
        if (resized) resized();
    }
    void reportMove() {
        if (moved) moved();
    }
};

class SizableWindow : public QWidget, public WindowHooks {
public:
    SizableWindow()
        : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                               Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint) {}

protected:
    void closeEvent(QCloseEvent* event) override { requestClose(event); }
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        reportResize();
    }
    void moveEvent(QMoveEvent* event) override {
        QWidget::moveEvent(event);
        reportMove();
    }
};

// Neither Esc nor Enter acts on the dialog: it has no default button and rejects nothing.
class FixedDialogWindow : public QDialog, public WindowHooks {
public:
    FixedDialogWindow() : QDialog(nullptr, kDialogWindowFlags | Qt::MSWindowsFixedSizeDialogHint) {
        setSizeGripEnabled(false);
        KeepRestored(this);
    }
    void reject() override {}

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape) {
            event->accept();
            return;
        }
        QDialog::keyPressEvent(event);
    }
    void closeEvent(QCloseEvent* event) override { requestClose(event); }
    void resizeEvent(QResizeEvent* event) override {
        QDialog::resizeEvent(event);
        reportResize();
    }
    void moveEvent(QMoveEvent* event) override {
        QDialog::moveEvent(event);
        reportMove();
    }
};

WindowHooks* HooksOf(QWidget* window) {
    if (auto* sizable = dynamic_cast<SizableWindow*>(window)) return sizable;
    return dynamic_cast<FixedDialogWindow*>(window);
}

QString ObjectName(const std::string& name, int index) {
    QString objectName = ToQString(name);
    if (index >= 0) objectName += u'(' + QString::number(index) + u')';
    return objectName;
}

}  // namespace

QtForm::QtForm(std::string name, FormStyle style) : name_(std::move(name)), style_(style) {
    QWidget* window = nullptr;
    WindowHooks* hooks = nullptr;
    if (style == FormStyle::kFixedDialog) {
        auto* dialog = new FixedDialogWindow();
        window = dialog;
        hooks = dialog;
    } else {
        auto* sizable = new SizableWindow();
        window = sizable;
        hooks = sizable;
    }
    window_ = window;
    window->setObjectName(ToQString(name_));
    window->setWindowTitle(WindowTitle(caption_));
    hooks->closeRequest = [this] { onCloseRequest(); };
    hooks->resized = [this] {
        layOut();
        reportOuterSize();
    };
    // A window manager that frames the window moves the client area inside the frame.
    hooks->moved = [this] { reportOuterSize(); };

    menuBar_ = new QMenuBar(window);
    menuBar_->setNativeMenuBar(false);  // inside the window, above the client area
    menuBar_->hide();
    client_ = new QWidget(window);
    client_->setObjectName(QStringLiteral("client"));
    applyClientSize();
}

QtForm::~QtForm() {
    *alive_ = false;
    if (modalLoop_) modalLoop_->exit();
    menus_.clear();
    timers_.clear();
    controls_.clear();
    if (window_) {
        if (WindowHooks* hooks = HooksOf(window_)) *hooks = WindowHooks{};
        window_->hide();
        window_->deleteLater();
    }
}

void QtForm::setCaption(const std::string& caption) {
    caption_ = caption;
    window_->setWindowTitle(WindowTitle(caption));
}

void QtForm::setClientSize(int width, int height) {
    clientWidth_ = width;
    clientHeight_ = height;
    applyClientSize();
}

void QtForm::setFont(const Font& font) { client_->setFont(ToQFont(font)); }

void QtForm::setIconFromResources() { window_->setWindowIcon(ToolIcon()); }

int QtForm::outerWidth() const { return PixelsToTwipsX(window_->frameGeometry().width()); }
int QtForm::outerHeight() const { return PixelsToTwipsY(window_->frameGeometry().height()); }
int QtForm::left() const { return PixelsToTwipsX(window_->frameGeometry().x()); }
int QtForm::top() const { return PixelsToTwipsY(window_->frameGeometry().y()); }

void QtForm::move(int left, int top) {
    // QWidget::move places a window's frame, as left() and top() read it.
    window_->move(TwipsToPixelsX(left), TwipsToPixelsY(top));
}

void QtForm::reportOuterSize() {
    if (!window_->isVisible()) return;
    const QSize outer = window_->frameGeometry().size();
    if (outer == reportedOuterSize_) return;
    reportedOuterSize_ = outer;
    Handler handler = outerSizeChanged_;
    if (handler) handler();
}

void QtForm::setMinimized(bool minimized) {
    if (minimized == isMinimized()) return;
    if (window_->isVisible()) {
        if (minimized) {
            window_->showMinimized();
        } else {
            window_->showNormal();
        }
        return;
    }
    // Remembered for the first showing.
    const Qt::WindowStates state = window_->windowState();
    window_->setWindowState(minimized ? (state | Qt::WindowMinimized)
                                      : (state & ~Qt::WindowMinimized));
}

bool QtForm::isMinimized() const { return window_->windowState().testFlag(Qt::WindowMinimized); }

void QtForm::setEnabled(bool enabled) {
    // Qt takes the focus from the controls of a window it disables; it is given back on enabling,
    // so that a run does not leave the keyboard with nowhere to type.
    if (!enabled && window_->isEnabled()) focusBeforeDisabling_ = window_->focusWidget();
    // The controls of a disabled window may lag behind (LaggingView); the window takes input
    // again only once they have caught up.
    if (enabled) LaggingView::CatchUpAll();
    window_->setEnabled(enabled);
    if (!enabled || !focusBeforeDisabling_) return;
    QWidget* focus = focusBeforeDisabling_;
    focusBeforeDisabling_ = nullptr;
    if (focus->isVisible() && focus->isEnabled()) focus->setFocus(Qt::OtherFocusReason);
}
bool QtForm::isEnabled() const { return window_->isEnabled(); }

void QtForm::beforeShowing() {
    if (style_ != FormStyle::kFixedDialog || window_->isVisible()) return;
    // A dialog belongs to the window it was opened from, which keeps it off the taskbar and
    // above that window.
    QWidget* owner = QApplication::activeWindow();
    if (!owner || owner == window_) {
        owner = nullptr;
        for (QWidget* candidate : QApplication::topLevelWidgets()) {
            if (candidate != window_ && candidate->isVisible() &&
                candidate->windowType() == Qt::Window) {
                owner = candidate;
                break;
            }
        }
    }
    if (!owner || !owner->windowHandle()) return;
    window_->winId();
    if (QWindow* handle = window_->windowHandle())
        handle->setTransientParent(owner->windowHandle());
}

void QtForm::show() {
    beforeShowing();
    // The outer size as the program knew it before the window system framed the window.
    if (!window_->isVisible()) reportedOuterSize_ = window_->frameGeometry().size();
    open_ = true;
    if (isMinimized()) {
        window_->showMinimized();
    } else {
        window_->show();
    }
    // Some window systems know the frame as soon as the window is shown; others tell it later,
    // when they move the window into its frame.
    reportOuterSize();
}

void QtForm::showModal() {
    if (modalLoop_) return;  // already shown modally
    beforeShowing();
    if (!window_->isVisible()) reportedOuterSize_ = window_->frameGeometry().size();
    window_->setWindowModality(Qt::ApplicationModal);
    open_ = true;
    window_->show();
    window_->raise();
    window_->activateWindow();
    const std::shared_ptr<bool> alive = alive_;
    QEventLoop loop;
    modalLoop_ = &loop;
    // close() ends the loop; a close() from the code that ran before the loop started leaves
    // the form closed already.
    if (open_) loop.exec(QEventLoop::DialogExec);
    if (!*alive) return;
    modalLoop_ = nullptr;
    window_->setWindowModality(Qt::NonModal);
}

void QtForm::close() {
    open_ = false;
    window_->hide();
    if (modalLoop_) modalLoop_->exit();
}

void QtForm::onCloseRequest() {
    // A disabled form, or one below a modal window, takes no close request.
    if (!window_->isEnabled()) return;
    Handler handler = closeRequest_;
    if (handler) {
        handler();
    } else {
        close();
    }
}

void QtForm::setFocus(Control* control) {
    if (QWidget* widget = widgetOf(control)) widget->setFocus(Qt::OtherFocusReason);
}

template <class Made>
Made* QtForm::place(std::unique_ptr<Made> control, QWidget* widget, const Rect& rect,
                    int tabIndex) {
    widget->setObjectName(ObjectName(control->name(), control->index()));
    widget->setGeometry(TwipsToPixelsX(rect.left), TwipsToPixelsY(rect.top),
                        TwipsToPixelsX(rect.width), TwipsToPixelsY(rect.height));
    widget->setFocusPolicy(tabIndex < 0 ? Qt::NoFocus : Qt::StrongFocus);
    control->setVisible(true);
    Made* made = control.get();
    controls_.push_back(ControlEntry{std::move(control), widget, tabIndex});
    chainTabOrder();
    return made;
}

Label* QtForm::addLabel(const std::string& name, int index, const Rect& rect,
                        const std::string& caption) {
    auto* widget = new QLabel(client_);
    auto label = std::make_unique<QtLabel>(name, index, rect, widget);
    label->setCaption(caption);
    return place(std::move(label), widget, rect, -1);
}

Button* QtForm::addButton(const std::string& name, int index, const Rect& rect,
                          const std::string& caption, int tabIndex) {
    auto* widget = new QPushButton(client_);
    auto button = std::make_unique<QtButton>(name, index, rect, widget);
    button->setCaption(caption);
    return place(std::move(button), widget, rect, tabIndex);
}

TextBox* QtForm::addTextBox(const std::string& name, int index, const Rect& rect, bool multiLine,
                            int tabIndex) {
    if (multiLine) {
        auto* widget = new QPlainTextEdit(client_);
        return place(std::make_unique<QtTextBox>(name, index, rect, widget), widget, rect,
                     tabIndex);
    }
    auto* widget = new QLineEdit(client_);
    return place(std::make_unique<QtLineBox>(name, index, rect, widget), widget, rect, tabIndex);
}

ListBox* QtForm::addListBox(const std::string& name, int index, const Rect& rect, int tabIndex) {
    auto* widget = new ListWidget(client_);
    // Every item is one line of the same font: the view need not measure each item again
    // whenever the list or its selection changes.
    widget->setUniformItemSizes(true);
    return place(std::make_unique<QtListBox>(name, index, rect, widget), widget, rect, tabIndex);
}

Timer* QtForm::addTimer(const std::string& name, int intervalMs) {
    timers_.push_back(std::make_unique<QtTimer>(name, intervalMs, window_));
    return timers_.back().get();
}

Menu* QtForm::addMenu(const std::string& name, const std::string& caption) {
    menus_.push_back(std::make_unique<QtMenu>(name, caption, menuBar_));
    menuBar_->show();
    applyClientSize();
    return menus_.back().get();
}

void QtForm::destroyControl(Control* control) {
    const auto found = std::find_if(
        controls_.begin(), controls_.end(),
        [control](const ControlEntry& entry) { return entry.control.get() == control; });
    if (found == controls_.end()) return;
    // Moved out first, so that the list is whole while the control's destructor runs.
    std::unique_ptr<Control> doomed = std::move(found->control);
    controls_.erase(found);
    doomed.reset();
    chainTabOrder();
}

QWidget* QtForm::widgetOf(const Control* control) const {
    for (const ControlEntry& entry : controls_) {
        if (entry.control.get() == control) return entry.widget;
    }
    return nullptr;
}

QtMenu* QtForm::menu(const std::string& name) const {
    for (const auto& menu : menus_) {
        if (menu->name() == name) return menu.get();
    }
    return nullptr;
}

int QtForm::menuBarHeight(int width) const {
    if (menuBar_->actions().isEmpty()) return 0;
    const int height = menuBar_->heightForWidth(width);
    return height > 0 ? height : menuBar_->sizeHint().height();
}

void QtForm::applyClientSize() {
    const int width = TwipsToPixelsX(clientWidth_);
    const int height = TwipsToPixelsY(clientHeight_) + menuBarHeight(width);
    if (style_ == FormStyle::kFixedDialog) {
        window_->setFixedSize(width, height);
    } else {
        window_->resize(width, height);
    }
    layOut();
}

void QtForm::layOut() {
    const int width = window_->width();
    const int menuHeight = menuBarHeight(width);
    menuBar_->setGeometry(0, 0, width, menuHeight);
    client_->setGeometry(0, menuHeight, width, std::max(0, window_->height() - menuHeight));
}

void QtForm::chainTabOrder() {
    std::vector<const ControlEntry*> focusable;
    for (const ControlEntry& entry : controls_) {
        if (entry.tabIndex >= 0 && entry.widget) focusable.push_back(&entry);
    }
    std::stable_sort(
        focusable.begin(), focusable.end(),
        [](const ControlEntry* a, const ControlEntry* b) { return a->tabIndex < b->tabIndex; });
    for (std::size_t i = 1; i < focusable.size(); ++i) {
        QWidget::setTabOrder(focusable[i - 1]->widget, focusable[i]->widget);
    }
}

}  // namespace quorvel::qt
