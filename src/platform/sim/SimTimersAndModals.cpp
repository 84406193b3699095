/*
 * Keeps lists of timers and forms it does not own, and works out which timer ticks next. Every
 * query about due timers filters with MayTick and ranks with DueBefore, so the event loop and
 * yield() agree on the order. Nothing here fires a timer or moves the clock; the caller passes in
 * the time and acts on the answer.
 */
#include "platform/sim/SimTimersAndModals.h"

#include <algorithm>
#include <limits>

namespace quorvel {

namespace {

template <class T>
void Erase(std::vector<T*>& items, T* item) {
    // Does nothing when the item is absent, so removing a form that was never modal is harmless.
    items.erase(std::remove(items.begin(), items.end(), item), items.end());
}

// Earlier due time first; between equal ones, the timer started first.
bool DueBefore(const SimTimer& a, const SimTimer& b) {
    return a.nextDue() != b.nextDue() ? a.nextDue() < b.nextDue()
                                      : a.startSerial() < b.startSerial();
}

}  // namespace

void SimTimersAndModals::removeTimer(SimTimer* timer) { Erase(timers_, timer); }

bool SimTimersAndModals::MayTick(const SimTimer& timer, double limit) {
    return timer.isEnabled() && !timer.isRunning() && timer.intervalMs() > 0 &&
           timer.nextDue() <= limit;
}

SimTimer* SimTimersAndModals::firstDue(double limit) const {
    SimTimer* first = nullptr;
    for (SimTimer* timer : timers_) {
        if (!MayTick(*timer, limit)) continue;
        if (first == nullptr || DueBefore(*timer, *first)) first = timer;
    }
    return first;
}

std::optional<double> SimTimersAndModals::nextDueTime() const {
    // An infinite limit waives only the due time; disabled or running timers still do not count.
    const SimTimer* next = firstDue(std::numeric_limits<double>::infinity());
    if (next == nullptr) return std::nullopt;
    return next->nextDue();
}

std::vector<long> SimTimersAndModals::dueNow(double now) const {
    std::vector<SimTimer*> due;
    for (SimTimer* timer : timers_) {
        if (MayTick(*timer, now)) due.push_back(timer);
    }
    std::sort(due.begin(), due.end(),
              [](const SimTimer* a, const SimTimer* b) { return DueBefore(*a, *b); });
    std::vector<long> serials;
    for (const SimTimer* timer : due) serials.push_back(timer->startSerial());
    return serials;
}

SimTimer* SimTimersAndModals::timerBySerial(long serial) const {
    for (SimTimer* timer : timers_) {
        if (timer->startSerial() == serial) return timer;
    }
    return nullptr;
}

void SimTimersAndModals::removeForm(SimForm* form) {
    Erase(forms_, form);
    popModal(form);
}

// Takes the form out wherever it stands in the stack, not just from the top.
void SimTimersAndModals::popModal(SimForm* form) { Erase(modalStack_, form); }

}  // namespace quorvel
