// SimTimersAndModals: what the simulated platform keeps track of between events: its timers, the
// order in which they were started, which of them may tick, its forms, the modal forms shown one
// inside the other, and whether a message box is open.
#pragma once

#include <optional>
#include <vector>

#include "platform/sim/SimControls.h"

namespace quorvel {

class SimTimersAndModals {
public:
    // --- Timers ---
    void addTimer(SimTimer* timer) { timers_.push_back(timer); }
    void removeTimer(SimTimer* timer);
    // The serial of a timer's next start: of timers due together, the lower serial ticks first.
    long nextStartSerial() { return startSerial_++; }
    // Whether timer may tick at or before limit: enabled, with an interval, its handler not
    // running (a tick is never entered again) and due by limit.
    static bool MayTick(const SimTimer& timer, double limit);
    // The timer that may tick first at or before limit (ties: started first), or nullptr.
    SimTimer* firstDue(double limit) const;
    // When the next tick of any timer falls due, if any may come.
    std::optional<double> nextDueTime() const;
    // The start serials of the timers that may tick at now, in the order they are due. Serials,
    // not pointers: a tick may destroy other timers before their turn.
    std::vector<long> dueNow(double now) const;
    SimTimer* timerBySerial(long serial) const;

    // --- Forms ---
    void addForm(SimForm* form) { forms_.push_back(form); }
    // Also takes the form off the modal stack.
    void removeForm(SimForm* form);
    const std::vector<SimForm*>& forms() const { return forms_; }
    void pushModal(SimForm* form) { modalStack_.push_back(form); }
    void popModal(SimForm* form);
    // The forms shown modally now, the innermost last.
    const std::vector<SimForm*>& modalStack() const { return modalStack_; }

    // --- Message boxes ---
    void openMessageBox() { ++messageBoxDepth_; }
    void closeMessageBox() { --messageBoxDepth_; }
    bool messageBoxOpen() const { return messageBoxDepth_ > 0; }

private:
    std::vector<SimTimer*> timers_;
    long startSerial_ = 0;
    std::vector<SimForm*> forms_;
    std::vector<SimForm*> modalStack_;
    int messageBoxDepth_ = 0;
};

}  // namespace quorvel
