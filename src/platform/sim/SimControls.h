// The simulated controls: labels, buttons, text boxes, list boxes, timers, menus and menu items,
// made by SimForm (SimPlatform.h). The list boxes follow the rules of Forms.h.
//
// User actions (SimButton::click, SimListBox::userSelect, SimTextBox::userType, SimMenuItem::click)
// reach their handlers only when the form takes input (SimForm::takesInput) and the control is
// visible and enabled; they return true when the action reached the control. Handlers are copied
// before they run, so that a handler that replaces itself or destroys its control runs to its end.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Forms.h"

namespace quorvel {

class SimForm;
class SimPlatform;

// Whether the form takes user input now (defined with SimForm).
bool SimFormTakesInput(const SimForm& form);

// The state every simulated control keeps, whatever its kind: the form it stands on, and the tab
// index that orders the focus (-1 for none).
class SimControlState {
public:
    SimControlState(SimForm& form, int tabIndex) : form_(form), tabIndex_(tabIndex) {}
    virtual ~SimControlState() = default;
    SimForm& form() const { return form_; }
    int tabIndex() const { return tabIndex_; }

private:
    SimForm& form_;
    int tabIndex_;
};

// What the simulated controls share, as WidgetControl does on the Qt side: name, array index,
// place, visibility, enabled state and font.
template <class Interface>
class SimControl : public Interface, public SimControlState {
public:
    SimControl(SimForm& form, std::string name, int index, Rect rect, int tabIndex)
        : SimControlState(form, tabIndex), name_(std::move(name)), index_(index), rect_(rect) {}
    SimControl(const SimControl&) = delete;
    SimControl& operator=(const SimControl&) = delete;

    const std::string& name() const override { return name_; }
    int index() const override { return index_; }
    Rect rect() const override { return rect_; }
    void setVisible(bool visible) override { visible_ = visible; }
    bool isVisible() const override { return visible_; }
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    bool isEnabled() const override { return enabled_; }
    void setFont(const Font& font) override { font_ = font; }
    // The font set on the control itself, if any.
    const std::optional<Font>& font() const { return font_; }

protected:
    // Whether a user action reaches the control now.
    bool reachable() const { return SimFormTakesInput(form()) && visible_ && enabled_; }

private:
    std::string name_;
    int index_;
    Rect rect_;
    bool visible_ = true;
    bool enabled_ = true;
    std::optional<Font> font_;
};

class SimLabel : public SimControl<Label> {
public:
    SimLabel(SimForm& form, std::string name, int index, Rect rect, std::string caption);
    void setCaption(const std::string& caption) override { caption_ = caption; }
    std::string caption() const override { return caption_; }
    void setAlignment(Alignment alignment) override { alignment_ = alignment; }
    void setTextColor(unsigned rgb) override { color_ = rgb; }

    Alignment alignment() const { return alignment_; }
    unsigned textColor() const { return color_; }

private:
    std::string caption_;
    Alignment alignment_ = Alignment::kLeft;
    unsigned color_ = 0;
};

class SimButton : public SimControl<Button> {
public:
    SimButton(SimForm& form, std::string name, int index, Rect rect, std::string caption,
              int tabIndex);
    void setCaption(const std::string& caption) override { caption_ = caption; }
    std::string caption() const override { return caption_; }
    void setClickHandler(Handler handler) override { click_ = std::move(handler); }

    // The user clicks the button.
    bool click();

private:
    std::string caption_;
    Handler click_;
};

class SimTextBox : public SimControl<TextBox> {
public:
    SimTextBox(SimForm& form, std::string name, int index, Rect rect, bool multiLine, int tabIndex);
    // Sets the text and puts the caret at its start.
    void setText(const std::string& text) override;
    std::string text() const override { return text_; }
    // Clamped to the text: 0 to its length in UTF-16 code units.
    void setCaretPosition(int position) override;
    int caretPosition() const override { return caret_; }

    bool multiLine() const { return multiLine_; }
    // The user replaces the text by typing; the caret goes to its end.
    bool userType(const std::string& text);

private:
    bool multiLine_;
    std::string text_;
    int caret_ = 0;
};

class SimListBox : public SimControl<ListBox> {
public:
    SimListBox(SimForm& form, std::string name, int index, Rect rect, int tabIndex);
    void addItem(const std::string& text) override;
    void insertItem(int index, const std::string& text) override;
    void removeItem(int index) override;
    void clear() override;
    std::string item(int index) const override;
    void setItem(int index, const std::string& text) override;
    int count() const override { return static_cast<int>(items_.size()); }
    int selectedIndex() const override { return selected_; }
    void setSelectedIndex(int index) override;
    void setClickHandler(Handler handler) override { click_ = std::move(handler); }
    void setMouseDownHandler(std::function<void(int)> handler) override {
        mouseDown_ = std::move(handler);
    }

    const std::vector<std::string>& items() const { return items_; }
    // The user selects an item (raises Click when the selection changes). An index outside the
    // list is a mistake of the test: SimMisuse.
    bool userSelect(int index);
    // The user presses a mouse button on the list; the selection does not change.
    bool userMouseDown(int button);
    // How often Click was raised.
    int clickCount() const { return clickCount_; }

private:
    std::vector<std::string> items_;
    int selected_ = -1;
    int clickCount_ = 0;
    Handler click_;
    std::function<void(int)> mouseDown_;
};

// A timer starts enabled, its first tick one interval after its creation. A tick that runs late
// (the clock was moved past it) runs once, and the next one falls due an interval after it.
class SimTimer : public Timer {
public:
    SimTimer(SimPlatform& platform, std::string name, int intervalMs);
    ~SimTimer() override;
    SimTimer(const SimTimer&) = delete;
    SimTimer& operator=(const SimTimer&) = delete;
    const std::string& name() const override { return name_; }
    // Starts a fresh interval from now.
    void setIntervalMs(int milliseconds) override;
    int intervalMs() const override { return intervalMs_; }
    // Enabling a disabled timer starts a fresh interval from now; enabling an enabled one
    // changes nothing. Disabling drops a tick that was waiting to follow.
    void setEnabled(bool enabled) override;
    bool isEnabled() const override { return enabled_; }
    void setTickHandler(Handler handler) override { tick_ = std::move(handler); }

    bool isRunning() const { return running_; }
    // Whether the tick that fell due while the handler ran is waiting to follow.
    bool tickMissed() const { return missed_; }
    long tickCount() const { return ticks_; }
    double nextDue() const { return nextDue_; }
    // The order of the last start: of timers due together, the one started first ticks first.
    long startSerial() const { return serial_; }

private:
    friend class SimPlatform;
    void fire();  // runs the tick handler; the platform calls it when due
    void finishTick();

    SimPlatform& platform_;
    std::string name_;
    int intervalMs_;
    bool enabled_ = true;
    bool running_ = false;
    bool missed_ = false;  // a tick fell due while the last one ran, and was dropped
    double nextDue_ = 0;
    long serial_ = 0;
    long ticks_ = 0;
    Handler tick_;
    // Set to false when the timer is destroyed, so that a tick whose handler destroyed the timer
    // (by closing its form, say) does not touch it afterwards.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class SimMenuItem : public MenuItem {
public:
    SimMenuItem(SimForm& form, std::string name, int index, std::string caption);
    const std::string& name() const override { return name_; }
    int index() const override { return index_; }
    std::string caption() const override { return caption_; }
    bool isSeparator() const override { return caption_ == "-"; }
    void setVisible(bool visible) override { visible_ = visible; }
    bool isVisible() const override { return visible_; }
    void setClickHandler(Handler handler) override { click_ = std::move(handler); }

    // The user chooses the item from the menu bar: false when the form takes no input, or the
    // item is hidden or a separator.
    bool click();
    // Runs the Click handler directly (a pop-up's choice).
    void invoke();

private:
    SimForm& form_;
    std::string name_;
    int index_;
    std::string caption_;
    bool visible_ = true;
    Handler click_;
};

class SimMenu : public Menu {
public:
    SimMenu(SimForm& form, std::string name, std::string caption);
    const std::string& name() const override { return name_; }
    std::string caption() const override { return caption_; }
    MenuItem* addItem(const std::string& name, int index, const std::string& caption) override;
    void setClickHandler(Handler handler) override { click_ = std::move(handler); }
    void popup() override;

    // The user clicks the menu title on the menu bar (raises the menu's own Click).
    bool click();
    // Items by their place in the menu (0 first), separators included; pop-up choices and
    // visibleItems() count the same way.
    SimMenuItem& item(int index);
    std::vector<SimMenuItem*> items() const;
    // Indexes of the items that are visible now, in menu order.
    std::vector<int> visibleItems() const;

private:
    SimForm& form_;
    std::string name_;
    std::string caption_;
    Handler click_;
    std::vector<std::unique_ptr<SimMenuItem>> items_;
};

}  // namespace quorvel
