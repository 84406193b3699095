// The Qt controls behind the Forms.h interfaces: labels, buttons, text boxes, list boxes,
// timers, menus and menu items.
//
// A QtForm owns these objects; each one drives a Qt widget (or QTimer, QMenu, QAction) that
// belongs to the form's window in Qt's object tree. Destroying a control disconnects it from its
// widget at once and deletes the widget later, so that a handler may destroy the control whose
// event it is handling. Handlers are copied before they run for the same reason.
#pragma once

#include <QAction>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Forms.h"
#include "platform/qt/QtConvert.h"

namespace quorvel::qt {

// A control whose widget may lag behind it while the control's window is disabled, as it is for
// the length of a run: the widget's drawing work (laying out an added line, scrolling to the
// caret, moving the selection) is then done once a frame instead of once per call. Nothing can
// tell the difference: a disabled window takes no input, and the widget catches up before its
// window is painted, before the window is enabled again, and before the control reads it.
class LaggingView {
public:
    LaggingView() = default;
    virtual ~LaggingView();
    LaggingView(const LaggingView&) = delete;
    LaggingView& operator=(const LaggingView&) = delete;

    // Brings every lagging widget up to date (the platform calls it before a window paints).
    static void CatchUpAll();

protected:
    // Whether the widget may lag behind: its window takes no input.
    static bool MayLag(const QWidget* widget) { return !widget->window()->isEnabled(); }
    // From now until it catches up, the widget lags; a repaint is asked for, so that the next
    // frame shows what it held back.
    void lagBehind(QWidget* widget);
    // Applies what was held back, if anything.
    void catchUp() const;
    bool lags() const { return lagging_; }
    virtual void applyHeldBack() const = 0;

private:
    mutable bool lagging_ = false;
};

// What every widget control shares: its name, array index, place, visibility, enabled state and
// font, and the connections that tie it to its widget.
template <class Interface, class Widget>
class WidgetControl : public Interface {
public:
    WidgetControl(std::string name, int index, Rect rect, Widget* widget)
        : name_(std::move(name)),
          index_(index),
          rect_(rect),
          widget_(widget),
          visible_(!widget->isHidden()) {}
    ~WidgetControl() override {
        for (const auto& connection : connections_) QObject::disconnect(connection);
        if (widget_) {
            widget_->hide();
            widget_->deleteLater();
        }
    }
    WidgetControl(const WidgetControl&) = delete;
    WidgetControl& operator=(const WidgetControl&) = delete;

    const std::string& name() const override { return name_; }
    int index() const override { return index_; }
    Rect rect() const override { return rect_; }
    // The control's own state, whatever the form's. Only the control shows and hides its widget,
    // so it keeps the state itself: a run asks every target list for it once per source, and
    // most already have it; asking then touches no widget.
    void setVisible(bool visible) override {
        if (visible == visible_) return;
        visible_ = visible;
        widget_->setVisible(visible);
    }
    bool isVisible() const override { return visible_; }
    void setEnabled(bool enabled) override { widget_->setEnabled(enabled); }
    bool isEnabled() const override { return !widget_->testAttribute(Qt::WA_ForceDisabled); }
    void setFont(const Font& font) override;

    Widget* widget() const { return widget_; }

protected:
    template <class Signal, class Slot>
    void connect(Signal signal, Slot slot) {
        connections_.push_back(QObject::connect(widget_.data(), signal, slot));
    }

private:
    std::string name_;
    int index_;
    Rect rect_;
    QPointer<Widget> widget_;
    bool visible_;  // as the widget's own state: !isHidden()
    std::vector<QMetaObject::Connection> connections_;
};

template <class Interface, class Widget>
void WidgetControl<Interface, Widget>::setFont(const Font& font) {
    widget_->setFont(ToQFont(font));
}

class QtLabel : public WidgetControl<Label, QLabel> {
public:
    QtLabel(std::string name, int index, Rect rect, QLabel* widget);
    void setCaption(const std::string& caption) override;
    std::string caption() const override { return caption_; }
    void setAlignment(Alignment alignment) override;
    void setTextColor(unsigned rgb) override;

private:
    std::string caption_;
};

class QtButton : public WidgetControl<Button, QPushButton> {
public:
    QtButton(std::string name, int index, Rect rect, QPushButton* widget);
    void setCaption(const std::string& caption) override;
    std::string caption() const override { return caption_; }
    void setClickHandler(Handler handler) override { click_ = std::move(handler); }

private:
    std::string caption_;
    Handler click_;
};

// A multi-line box on QPlainTextEdit. It keeps the text exactly as given and shows it with each
// CrLf as one line break; what the user types replaces the kept text, line ends as CrLf.
//
// While it lags (see LaggingView), the widget holds what the box showed at the last frame; the
// lines added since and the caret placed since wait in the order in which they came, lines added
// one after another joined, so that the widget gets the same edits in fewer steps.
class QtTextBox : public WidgetControl<TextBox, QPlainTextEdit>, private LaggingView {
public:
    QtTextBox(std::string name, int index, Rect rect, QPlainTextEdit* widget);
    void setText(const std::string& text) override;
    std::string text() const override { return text_; }
    void setCaretPosition(int position) override;
    int caretPosition() const override;
    void setVisible(bool visible) override;

private:
    void takeUserEdit();
    void appendToWidget(const QString& added) const;
    void placeCaretInWidget(int shownPosition) const;
    void applyHeldBack() const override;

    std::string text_;  // exactly as set, or as typed with CrLf line ends
    QString exact_;     // text_ in UTF-16, for caret positions
    QString shown_;     // what the widget holds once it has caught up
    mutable bool updating_ = false;
    // Held back while the widget lags: text to add, then the caret to place, then text to add.
    mutable QString heldAppend_;
    mutable std::optional<int> heldCaret_;  // a shown position
    mutable QString heldTail_;
};

// A one-line box on QLineEdit: the text and the caret as the widget holds them.
class QtLineBox : public WidgetControl<TextBox, QLineEdit> {
public:
    QtLineBox(std::string name, int index, Rect rect, QLineEdit* widget);
    void setText(const std::string& text) override;
    std::string text() const override { return text_; }
    void setCaretPosition(int position) override;
    int caretPosition() const override { return widget()->cursorPosition(); }

private:
    std::string text_;
    bool updating_ = false;
};

// QListWidget whose mouse presses go to the owner first: a right press goes nowhere else, so it
// never changes the selection.
class ListWidget : public QListWidget {
public:
    using QListWidget::QListWidget;
    std::function<void(int button)> onMouseDown;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};

// The list box keeps its own selected index and follows the rules at the top of Forms.h; Qt's
// signals are blocked while the program changes the list, and the view is then set to match.
// While the view lags (see LaggingView), a new selection waits for the next frame, together with
// the scrolling that brought each selected item into view.
class QtListBox : public WidgetControl<ListBox, ListWidget>, private LaggingView {
public:
    QtListBox(std::string name, int index, Rect rect, ListWidget* widget);
    ~QtListBox() override;

    void addItem(const std::string& text) override;
    void insertItem(int index, const std::string& text) override;
    void removeItem(int index) override;
    void clear() override;
    std::string item(int index) const override;
    void setItem(int index, const std::string& text) override;
    int count() const override { return widget()->count(); }
    int selectedIndex() const override { return selected_; }
    void setSelectedIndex(int index) override;
    void setClickHandler(Handler handler) override { click_ = std::move(handler); }
    void setMouseDownHandler(std::function<void(int)> handler) override {
        mouseDown_ = std::move(handler);
    }
    void setVisible(bool visible) override;

private:
    // Makes the view show selected_ as the one selected and current row.
    void showSelection(bool scrollToIt) const;
    void takeUserSelection();
    void raiseClick();
    void applyHeldBack() const override;

    int selected_ = -1;
    Handler click_;
    std::function<void(int)> mouseDown_;
    // The rows the view scrolls to when it catches up, in order. A row that goes on in the
    // direction of the two before it replaces the last: the view ends where it would have.
    mutable std::vector<int> heldScrolls_;
};

// A repeating QTimer whose tick handler is never re-entered: when ticks fell due while the
// handler ran, one follows as soon as it returns.
class QtTimer : public Timer {
public:
    QtTimer(std::string name, int intervalMs, QObject* parent);
    ~QtTimer() override;
    QtTimer(const QtTimer&) = delete;
    QtTimer& operator=(const QtTimer&) = delete;

    const std::string& name() const override { return name_; }
    void setIntervalMs(int milliseconds) override;
    int intervalMs() const override { return intervalMs_; }
    void setEnabled(bool enabled) override;
    bool isEnabled() const override { return enabled_; }
    void setTickHandler(Handler handler) override { tick_ = std::move(handler); }

private:
    void restart();
    void onDue();
    void runTick();

    std::string name_;
    int intervalMs_;
    bool enabled_ = true;
    bool running_ = false;
    Handler tick_;
    QPointer<QTimer> timer_;
    QPointer<QTimer> followUp_;  // single shot: the tick that fell due while the handler ran
    QElapsedTimer sinceDue_;     // since the last tick began or the timer was (re)started
    QElapsedTimer phase_;        // since the timer was (re)started: its regular times
    std::vector<QMetaObject::Connection> connections_;
    // False once the timer is destroyed, for a handler that destroys its own timer.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class QtMenu;

class QtMenuItem : public MenuItem {
public:
    QtMenuItem(const QtMenu& menu, std::string name, int index, std::string caption,
               QAction* action);
    ~QtMenuItem() override;
    QtMenuItem(const QtMenuItem&) = delete;
    QtMenuItem& operator=(const QtMenuItem&) = delete;

    const std::string& name() const override { return name_; }
    int index() const override { return index_; }
    std::string caption() const override { return caption_; }
    bool isSeparator() const override { return caption_ == "-"; }
    void setVisible(bool visible) override { action_->setVisible(visible); }
    bool isVisible() const override { return action_->isVisible(); }
    void setClickHandler(Handler handler) override { click_ = std::move(handler); }

    QAction* action() const { return action_; }
    // Runs the Click handler (the caller has made sure it is time to).
    void runClick();

private:
    const QtMenu& menu_;
    std::string name_;
    int index_;
    std::string caption_;
    QPointer<QAction> action_;
    QMetaObject::Connection connection_;
    Handler click_;
};

// A menu of the menu bar. Until it has items, its title is a plain action of the menu bar that
// raises the menu's Click; the first item turns the title into a drop-down menu.
class QtMenu : public Menu {
public:
    QtMenu(std::string name, std::string caption, QMenuBar* menuBar);
    ~QtMenu() override;
    QtMenu(const QtMenu&) = delete;
    QtMenu& operator=(const QtMenu&) = delete;

    const std::string& name() const override { return name_; }
    std::string caption() const override { return caption_; }
    MenuItem* addItem(const std::string& name, int index, const std::string& caption) override;
    void setClickHandler(Handler handler) override { click_ = std::move(handler); }
    void popup() override;

    // The action that stands for the menu on the menu bar.
    QAction* titleAction() const;
    QMenu* menu() const { return menu_; }
    // While a pop-up is open, the chosen item runs after it has closed.
    bool inPopup() const { return inPopup_; }

private:
    std::string name_;
    std::string caption_;
    QPointer<QMenuBar> menuBar_;
    QPointer<QAction> plainTitle_;  // the title while the menu has no items
    QPointer<QMenu> menu_;
    QMetaObject::Connection titleConnection_;
    std::vector<std::unique_ptr<QtMenuItem>> items_;
    Handler click_;
    bool inPopup_ = false;
};

}  // namespace quorvel::qt
