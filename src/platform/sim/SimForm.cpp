// SimForm: a form of the simulated platform, holding its controls (see SimPlatform.h).

#include <algorithm>

#include "platform/sim/SimPlatform.h"

namespace quorvel {

namespace {

// A negative index means the control stands alone and gets its bare name; otherwise the index
// follows in brackets, so "List" with index 2 reads "List(2)" and with -1 reads "List".
std::string ControlName(const std::string& name, int index) {
    return index < 0 ? name : name + "(" + std::to_string(index) + ")";
}

// Control and SimControlState are separate bases of SimControl, so this cast goes sideways at run
// time. A control without that state counts as -1, the same as one outside the focus order.
int TabIndexOf(const Control* control) {
    const auto* state = dynamic_cast<const SimControlState*>(control);
    return state == nullptr ? -1 : state->tabIndex();
}

}  // namespace

// The platform's book keeps a plain pointer to the form, which the destructor takes out again.
SimForm::SimForm(SimPlatform& platform, std::string name, FormStyle style)
    : platform_(platform), name_(std::move(name)), style_(style) {
    platform_.book_.addForm(this);
}

SimForm::~SimForm() {
    // The timers unregister themselves as they go; the form leaves the platform first so that
    // no lookup finds it half destroyed.
    platform_.book_.removeForm(this);
}

void SimForm::setClientSize(int width, int height) {
    clientWidth_ = width;
    clientHeight_ = height;
}

int SimForm::outerWidth() const { return clientWidth_ + frameWidth_; }
int SimForm::outerHeight() const { return clientHeight_ + frameHeight_; }

// The handler runs on every call, even when the sizes are the same as before; setClientSize() does
// not run it.
void SimForm::setFrame(int width, int height) {
    frameWidth_ = width;
    frameHeight_ = height;
    // Run from a copy, so that a handler that replaces itself still runs to its end.
    Handler handler = outerSizeChanged_;
    if (handler) handler();
}

void SimForm::move(int left, int top) {
    left_ = left;
    top_ = top;
}

void SimForm::show() { open_ = true; }

// Nothing waits here for a user: a script queued under the form's name plays the user and runs to
// its end inside this call. Both checks come before any state changes, so a refused call leaves
// the form as it was.
void SimForm::showModal() {
    if (modal_) throw SimMisuse("SimForm: " + name_ + " is already shown modally");
    auto scripts = platform_.modalScripts_.find(name_);
    if (scripts == platform_.modalScripts_.end() || scripts->second.empty()) {
        throw SimMisuse("SimForm: " + name_ + " was shown modally but no script was queued for it");
    }
    // Taken off the queue before it runs, so that a script that shows a form of the same name gets
    // the next script and not itself again.
    std::function<void(SimForm&)> script = std::move(scripts->second.front());
    scripts->second.pop_front();

    modal_ = true;
    open_ = true;
    ++modalShowCount_;
    // From here on takesInput() is true for this form alone, until another modal form goes on top
    // of it.
    platform_.book_.pushModal(this);
    // Undoes the modal state on every way out, including an exception from the script or the check
    // below. It uses the form after the script has run, so the script must not destroy the form.
    struct EndModal {
        SimForm& form;
        ~EndModal() {
            form.platform_.book_.popModal(&form);
            form.modal_ = false;
        }
    } endModal{*this};
    script(*this);
    // The script has to end with the form closed. The flag is cleared before the throw so that the
    // failed call does not leave the form open.
    if (open_) {
        open_ = false;
        throw SimMisuse("SimForm: the modal script for " + name_ + " left it open");
    }
}

// Only clears the flag: a modal script that calls this carries on, and showModal() returns when
// the script does.
void SimForm::close() { open_ = false; }

// Lets the SimControl template ask this while SimForm is only declared, not defined, in
// SimControls.h.
bool SimFormTakesInput(const SimForm& form) { return form.takesInput(); }

// An open message box blocks every form. Otherwise the top of the modal stack decides: with A and
// then B shown modally, only B takes input, and with an empty stack each enabled form does.
bool SimForm::takesInput() const {
    if (!enabled_ || platform_.messageBoxOpen()) return false;
    const std::vector<SimForm*>& stack = platform_.modalStack();
    return stack.empty() || stack.back() == this;
}

// A close-request handler takes the place of closing, so the form stays open unless the handler
// calls close(). True means that the request reached the form, not that the form closed.
bool SimForm::userClose() {
    if (!takesInput()) return false;
    if (closeRequest_) {
        Handler handler = closeRequest_;
        handler();
    } else {
        close();
    }
    return true;
}

// Name and index together identify a control, so "List" 0 and "List" 1 can stand side by side but
// a second "List" 0 is refused. The form owns the control; the returned pointer holds until
// destroyControl() or the end of the form.
template <typename T>
static T* Add(std::vector<std::unique_ptr<Control>>& controls, std::unique_ptr<T> control) {
    for (const auto& existing : controls) {
        if (existing->name() == control->name() && existing->index() == control->index()) {
            throw SimMisuse("SimForm: a control " + ControlName(control->name(), control->index()) +
                            " exists already");
        }
    }
    // Fetched first, because the move below leaves the unique_ptr empty.
    T* result = control.get();
    controls.push_back(std::move(control));
    return result;
}

Label* SimForm::addLabel(const std::string& name, int index, const Rect& rect,
                         const std::string& caption) {
    return Add(controls_, std::make_unique<SimLabel>(*this, name, index, rect, caption));
}

Button* SimForm::addButton(const std::string& name, int index, const Rect& rect,
                           const std::string& caption, int tabIndex) {
    return Add(controls_, std::make_unique<SimButton>(*this, name, index, rect, caption, tabIndex));
}

TextBox* SimForm::addTextBox(const std::string& name, int index, const Rect& rect, bool multiLine,
                             int tabIndex) {
    return Add(controls_,
               std::make_unique<SimTextBox>(*this, name, index, rect, multiLine, tabIndex));
}

ListBox* SimForm::addListBox(const std::string& name, int index, const Rect& rect, int tabIndex) {
    return Add(controls_, std::make_unique<SimListBox>(*this, name, index, rect, tabIndex));
}

// Unlike controls, timers are not checked for a name already in use; timer() returns the first
// match.
Timer* SimForm::addTimer(const std::string& name, int intervalMs) {
    timers_.push_back(std::make_unique<SimTimer>(platform_, name, intervalMs));
    return timers_.back().get();
}

Menu* SimForm::addMenu(const std::string& name, const std::string& caption) {
    menus_.push_back(std::make_unique<SimMenu>(*this, name, caption));
    return menus_.back().get();
}

void SimForm::destroyControl(Control* control) {
    auto it = std::find_if(controls_.begin(), controls_.end(),
                           [&](const std::unique_ptr<Control>& c) { return c.get() == control; });
    if (it == controls_.end()) {
        throw SimMisuse("SimForm: destroyControl() was given a control that " + name_ +
                        " does not hold");
    }
    // Cleared before the erase, which deletes the control and would leave focus_ dangling.
    if (focus_ == control) focus_ = nullptr;
    controls_.erase(it);
}

// A control of the right name and index but another type is reported like a missing one.
template <typename T>
static T& Find(const std::vector<std::unique_ptr<Control>>& controls, const std::string& form,
               const std::string& name, int index) {
    for (const auto& control : controls) {
        if (control->name() == name && control->index() == index) {
            if (auto* typed = dynamic_cast<T*>(control.get())) return *typed;
        }
    }
    throw SimMisuse("SimForm: " + form + " has no such control " + ControlName(name, index));
}

SimLabel& SimForm::label(const std::string& name, int index) {
    return Find<SimLabel>(controls_, name_, name, index);
}
SimButton& SimForm::button(const std::string& name, int index) {
    return Find<SimButton>(controls_, name_, name, index);
}
SimTextBox& SimForm::textBox(const std::string& name, int index) {
    return Find<SimTextBox>(controls_, name_, name, index);
}
SimListBox& SimForm::listBox(const std::string& name, int index) {
    return Find<SimListBox>(controls_, name_, name, index);
}

SimTimer& SimForm::timer(const std::string& name) {
    for (const auto& timer : timers_) {
        if (timer->name() == name) return *timer;
    }
    throw SimMisuse("SimForm: " + name_ + " has no timer " + name);
}

SimMenu& SimForm::menu(const std::string& name) {
    for (const auto& menu : menus_) {
        if (menu->name() == name) return *menu;
    }
    throw SimMisuse("SimForm: " + name_ + " has no menu " + name);
}

// Searches the menus in the order they were added, and the first match wins.
SimMenuItem& SimForm::menuItem(const std::string& name, int index) {
    for (const auto& menu : menus_) {
        for (SimMenuItem* item : menu->items()) {
            if (item->name() == name && item->index() == index) return *item;
        }
    }
    throw SimMisuse("SimForm: " + name_ + " has no menu item " + ControlName(name, index));
}

bool SimForm::hasControl(const std::string& name, int index) const {
    for (const auto& control : controls_) {
        if (control->name() == name && control->index() == index) return true;
    }
    // Timers and menus have no index, so only a negative one can mean them.
    if (index < 0) {
        for (const auto& timer : timers_) {
            if (timer->name() == name) return true;
        }
        for (const auto& menu : menus_) {
            if (menu->name() == name) return true;
        }
    }
    for (const auto& menu : menus_) {
        for (SimMenuItem* item : menu->items()) {
            if (item->name() == name && item->index() == index) return true;
        }
    }
    return false;
}

std::vector<Control*> SimForm::controls() const {
    std::vector<Control*> result;
    for (const auto& control : controls_) result.push_back(control.get());
    return result;
}

// Hidden controls and those with a negative tab index are left out; disabled ones stay in. Visible
// controls A, B, C and D with tab indexes 2, 0, -1 and 0 give B, D, A.
std::vector<Control*> SimForm::focusOrder() const {
    std::vector<Control*> result;
    for (const auto& control : controls_) {
        if (TabIndexOf(control.get()) >= 0 && control->isVisible()) result.push_back(control.get());
    }
    // Stable: equal tab indexes keep the order of creation.
    std::stable_sort(result.begin(), result.end(), [](const Control* a, const Control* b) {
        return TabIndexOf(a) < TabIndexOf(b);
    });
    return result;
}

}  // namespace quorvel
