// QtForm: a form of Forms.h as a Qt top-level window.
//
// The window holds a menu bar at its top and, below it, the client area in which the controls
// stand at absolute places converted from twips; nothing rearranges them when the window is
// resized. kSizable forms are plain top-level widgets with minimize and maximize buttons;
// kFixedDialog forms are QDialogs of fixed size on which neither Enter nor Esc does anything.
// The QtForm owns its controls, timers and menus; its window is deleted (later) with it.
#pragma once

#include <QEventLoop>
#include <QMenuBar>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "platform/Forms.h"
#include "platform/qt/QtControls.h"

namespace quorvel::qt {

class QtForm : public Form {
public:
    QtForm(std::string name, FormStyle style);
    ~QtForm() override;
    QtForm(const QtForm&) = delete;
    QtForm& operator=(const QtForm&) = delete;

    const std::string& name() const override { return name_; }
    void setCaption(const std::string& caption) override;
    std::string caption() const override { return caption_; }
    void setClientSize(int width, int height) override;
    void setFont(const Font& font) override;
    void setIconFromResources() override;
    int outerWidth() const override;
    int outerHeight() const override;
    int left() const override;
    int top() const override;
    void move(int left, int top) override;
    void setOuterSizeChangedHandler(Handler handler) override {
        outerSizeChanged_ = std::move(handler);
    }
    void setMinimized(bool minimized) override;
    bool isMinimized() const override;
    void setEnabled(bool enabled) override;
    bool isEnabled() const override;
    void show() override;
    void showModal() override;
    void close() override;
    bool isOpen() const override { return open_; }
    void setCloseRequestHandler(Handler handler) override { closeRequest_ = std::move(handler); }
    void setFocus(Control* control) override;

    Label* addLabel(const std::string& name, int index, const Rect& rect,
                    const std::string& caption) override;
    Button* addButton(const std::string& name, int index, const Rect& rect,
                      const std::string& caption, int tabIndex) override;
    TextBox* addTextBox(const std::string& name, int index, const Rect& rect, bool multiLine,
                        int tabIndex) override;
    ListBox* addListBox(const std::string& name, int index, const Rect& rect,
                        int tabIndex) override;
    Timer* addTimer(const std::string& name, int intervalMs) override;
    Menu* addMenu(const std::string& name, const std::string& caption) override;
    void destroyControl(Control* control) override;

    // The Qt side, for tests and for the platform.
    QWidget* window() const { return window_; }
    QWidget* clientArea() const { return client_; }
    QMenuBar* menuBar() const { return menuBar_; }
    QWidget* widgetOf(const Control* control) const;
    QtMenu* menu(const std::string& name) const;

private:
    struct ControlEntry {
        std::unique_ptr<Control> control;
        QPointer<QWidget> widget;
        int tabIndex;
    };

    template <class Made>
    Made* place(std::unique_ptr<Made> control, QWidget* widget, const Rect& rect, int tabIndex);
    void onCloseRequest();
    int menuBarHeight(int width) const;
    // Sizes the window to the client area plus the menu bar, and lays the two out.
    void applyClientSize();
    void layOut();
    void chainTabOrder();
    void beforeShowing();
    // Raises the outer-size handler when the shown window's frame size changed.
    void reportOuterSize();

    std::string name_;
    FormStyle style_;
    std::string caption_;
    int clientWidth_ = 0;   // twips
    int clientHeight_ = 0;  // twips
    bool open_ = false;
    Handler closeRequest_;
    Handler outerSizeChanged_;
    QSize reportedOuterSize_;
    QPointer<QWidget> window_;
    QPointer<QMenuBar> menuBar_;
    QPointer<QWidget> client_;
    QEventLoop* modalLoop_ = nullptr;
    QPointer<QWidget> focusBeforeDisabling_;
    std::vector<ControlEntry> controls_;
    std::vector<std::unique_ptr<QtTimer>> timers_;
    std::vector<std::unique_ptr<QtMenu>> menus_;
    // False once the form is destroyed, for a modal showing whose form a handler destroyed.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quorvel::qt
