// The simulated controls: labels, buttons, text boxes, list boxes, timers and menus
// (see SimPlatform.h and the list-box rules of Forms.h).

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/Utf16.h"
#include "platform/sim/SimPlatform.h"

namespace quorvel {

namespace {

// The caret may stand anywhere from the start to the end of text.
int CaretLimit(const std::string& text) {
    return static_cast<int>(std::min<std::int64_t>(Utf16Length(text), INT32_MAX));
}

void Call(const Handler& handler) {
    // A copy, so that a handler that replaces itself or destroys its control runs to its end.
    if (handler) {
        Handler copy = handler;
        copy();
    }
}

}  // namespace

// --- SimLabel ---

SimLabel::SimLabel(SimForm& form, std::string name, int index, Rect rect, std::string caption)
    : SimControl(form, std::move(name), index, rect, -1), caption_(std::move(caption)) {}

// --- SimButton ---

SimButton::SimButton(SimForm& form, std::string name, int index, Rect rect, std::string caption,
                     int tabIndex)
    : SimControl(form, std::move(name), index, rect, tabIndex), caption_(std::move(caption)) {}

bool SimButton::click() {
    if (!reachable()) return false;
    Call(click_);
    return true;
}

// --- SimTextBox ---

SimTextBox::SimTextBox(SimForm& form, std::string name, int index, Rect rect, bool multiLine,
                       int tabIndex)
    : SimControl(form, std::move(name), index, rect, tabIndex), multiLine_(multiLine) {}

void SimTextBox::setText(const std::string& text) {
    text_ = text;
    caret_ = 0;  // setting the text puts the caret at its start
}

void SimTextBox::setCaretPosition(int position) {
    caret_ = std::clamp(position, 0, CaretLimit(text_));
}

bool SimTextBox::userType(const std::string& text) {
    if (!reachable()) return false;
    text_ = text;
    caret_ = CaretLimit(text_);
    return true;
}

// --- SimListBox ---

SimListBox::SimListBox(SimForm& form, std::string name, int index, Rect rect, int tabIndex)
    : SimControl(form, std::move(name), index, rect, tabIndex) {}

void SimListBox::addItem(const std::string& text) { items_.push_back(text); }

void SimListBox::insertItem(int index, const std::string& text) {
    if (index < 0 || index > count()) return;
    items_.insert(items_.begin() + index, text);
    if (selected_ >= index) ++selected_;  // the same item stays selected, one place down
}

void SimListBox::removeItem(int index) {
    if (index < 0 || index >= count()) return;
    items_.erase(items_.begin() + index);
    if (selected_ == index) {
        selected_ = -1;
    } else if (selected_ > index) {
        --selected_;
    }
}

void SimListBox::clear() {
    items_.clear();
    selected_ = -1;
}

std::string SimListBox::item(int index) const {
    if (index < 0 || index >= count()) return std::string();
    return items_[static_cast<size_t>(index)];
}

void SimListBox::setItem(int index, const std::string& text) {
    if (index < 0 || index >= count()) return;
    items_[static_cast<size_t>(index)] = text;
}

void SimListBox::setSelectedIndex(int index) {
    if (index < -1 || index >= count() || index == selected_) return;
    selected_ = index;
    ++clickCount_;
    Call(click_);
}

bool SimListBox::userSelect(int index) {
    if (!reachable()) return false;
    if (index < 0 || index >= count()) {
        throw SimMisuse("SimListBox " + name() + ": the user cannot select item " +
                        std::to_string(index) + " of " + std::to_string(count()));
    }
    setSelectedIndex(index);
    return true;
}

bool SimListBox::userMouseDown(int button) {
    if (!reachable()) return false;
    if (mouseDown_) {
        std::function<void(int)> copy = mouseDown_;
        copy(button);
    }
    return true;
}

// --- SimTimer ---

SimTimer::SimTimer(SimPlatform& platform, std::string name, int intervalMs)
    : platform_(platform),
      name_(std::move(name)),
      intervalMs_(intervalMs),
      nextDue_(platform.clockSeconds() + intervalMs / 1000.0),
      serial_(platform.book_.nextStartSerial()) {
    platform_.book_.addTimer(this);
}

SimTimer::~SimTimer() {
    *alive_ = false;
    platform_.book_.removeTimer(this);
}

void SimTimer::setIntervalMs(int milliseconds) {
    intervalMs_ = milliseconds;
    // A new interval starts counting from now, as toolkit timers do.
    nextDue_ = platform_.clockSeconds() + milliseconds / 1000.0;
    missed_ = false;
}

void SimTimer::setEnabled(bool enabled) {
    if (enabled && !enabled_) {
        nextDue_ = platform_.clockSeconds() + intervalMs_ / 1000.0;
        // Timers due at the same moment tick in the order in which they were started.
        serial_ = platform_.book_.nextStartSerial();
    }
    if (!enabled) missed_ = false;
    enabled_ = enabled;
}

void SimTimer::fire() {
    std::shared_ptr<bool> alive = alive_;
    running_ = true;
    missed_ = false;
    ++ticks_;
    nextDue_ = platform_.clockSeconds() + intervalMs_ / 1000.0;
    struct Finish {
        SimTimer& timer;
        std::shared_ptr<bool>& alive;
        ~Finish() {
            if (!*alive) return;
            timer.running_ = false;
            // Ticks that fell due while this one ran are dropped, not queued: the next tick
            // comes at the timer's next regular time, so at most one follows.
            const double now = timer.platform_.clockSeconds();
            if (timer.enabled_ && timer.intervalMs_ > 0 && timer.nextDue_ <= now) {
                timer.missed_ = true;
                const double step = timer.intervalMs_ / 1000.0;
                timer.nextDue_ += (std::floor((now - timer.nextDue_) / step) + 1) * step;
            }
        }
    } finish{*this, alive};
    Call(tick_);
}

// --- Menus ---

SimMenuItem::SimMenuItem(SimForm& form, std::string name, int index, std::string caption)
    : form_(form), name_(std::move(name)), index_(index), caption_(std::move(caption)) {}

bool SimMenuItem::click() {
    if (!form_.takesInput() || !visible_ || isSeparator()) return false;
    invoke();
    return true;
}

void SimMenuItem::invoke() { Call(click_); }

SimMenu::SimMenu(SimForm& form, std::string name, std::string caption)
    : form_(form), name_(std::move(name)), caption_(std::move(caption)) {}

MenuItem* SimMenu::addItem(const std::string& name, int index, const std::string& caption) {
    items_.push_back(std::make_unique<SimMenuItem>(form_, name, index, caption));
    return items_.back().get();
}

void SimMenu::popup() { form_.platform().popupMenu(*this); }

bool SimMenu::click() {
    if (!form_.takesInput()) return false;
    Call(click_);
    return true;
}

SimMenuItem& SimMenu::item(int index) {
    if (index < 0 || index >= static_cast<int>(items_.size())) {
        throw SimMisuse("SimMenu " + name_ + ": no item at " + std::to_string(index));
    }
    return *items_[static_cast<size_t>(index)];
}

std::vector<SimMenuItem*> SimMenu::items() const {
    std::vector<SimMenuItem*> result;
    for (const auto& item : items_) result.push_back(item.get());
    return result;
}

std::vector<int> SimMenu::visibleItems() const {
    std::vector<int> result;
    for (size_t i = 0; i < items_.size(); ++i) {
        if (items_[i]->isVisible()) result.push_back(static_cast<int>(i));
    }
    return result;
}

}  // namespace quorvel
