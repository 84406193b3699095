// SimPlatform: the virtual clock, the event loop and the scripted answers (see the header).

#include "platform/sim/SimPlatform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/ReplicaNames.h"
#include "platform/sim/FaultyFileSystem.h"

namespace quorvel {

namespace {

// Counts how deep the event loop is nested; the outermost level is the one that catches the
// end of the process.
class DepthGuard {
public:
    explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    ~DepthGuard() { --depth_; }
    // A nested loop sees a depth above 1 and passes the end of the process on; the depth falls
    // again during unwinding because the destructor does it.
    bool outermost() const { return depth_ == 1; }

private:
    int& depth_;
};

}  // namespace

SimPlatform::SimPlatform() : fs_(MakePosixFileSystem()) {}

SimPlatform::~SimPlatform() = default;

std::string SimPlatform::currentTimeText() {
    // The clock wraps at midnight: 36,000 s gives 10:00:00 and 86,400 s gives 00:00:00. A
    // remainder keeps the sign of its dividend, so -1 s is shifted to 86,399, which is 23:59:59.
    long long seconds = static_cast<long long>(std::floor(now_)) % 86400;
    if (seconds < 0) seconds += 86400;
    char text[16];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
    return text;
}

FileSystem& SimPlatform::fileSystem() {
    if (!fs_) fs_ = MakePosixFileSystem();
    return *fs_;
}

FaultyFileSystem& SimPlatform::useFaultyFileSystem() {
    auto faulty = std::make_unique<FaultyFileSystem>(fs_ ? std::move(fs_) : MakePosixFileSystem());
    // Taken before the move below, after which faulty is null. A second call wraps the first
    // wrapper, so both layers then apply.
    FaultyFileSystem& result = *faulty;
    fs_ = std::move(faulty);
    return result;
}

DBEngine& SimPlatform::replicationEngine() {
    if (engine_ == nullptr) {
        throw SimMisuse("SimPlatform: replicationEngine() was called but no engine was set");
    }
    return *engine_;
}

void SimPlatform::setScreenSizeTwips(int width, int height) {
    screenWidth_ = width;
    screenHeight_ = height;
}

// --- The event loop ---

void SimPlatform::advanceBy(double seconds) {
    if (ended_) return;
    // Fixed before any handler runs, so time that a handler spends counts towards the span. From
    // 36,000, advanceBy(10) aims at 36,010; a handler that moves the clock to 36,015 leaves it
    // there.
    const double target = now_ + seconds;
    DepthGuard depth(loopDepth_);
    try {
        while (!ended_) {
            // Looked up afresh after each tick, because a handler may start, stop or destroy
            // timers.
            SimTimer* timer = book_.firstDue(target);
            if (timer == nullptr) break;
            // An overdue timer fires at the present time; the clock is not turned back to its due
            // time.
            now_ = std::max(now_, timer->nextDue());
            timer->fire();
        }
        // When the process ended, the clock stays at the moment of the end.
        if (!ended_) now_ = std::max(now_, target);
    } catch (const SimProcessEnded&) {
        // A nested loop must not swallow the end: the handler that called it would carry on
        // running. Only the outermost level has no handler beneath it.
        if (!depth.outermost()) throw;
    }
}

bool SimPlatform::runUntilEnded(double limitSeconds) {
    advanceBy(limitSeconds);
    return processEnded();
}

bool SimPlatform::runEvent(const std::function<void()>& action) {
    // After the end the action is skipped, yet the answer is still true.
    if (ended_) return true;
    DepthGuard depth(loopDepth_);
    try {
        action();
    } catch (const SimProcessEnded&) {
        if (!depth.outermost()) throw;
    }
    return processEnded();
}

void SimPlatform::yield() {
    ++yieldCount_;
    // After the end nothing runs; unwinding again stops whatever code caught the first unwinding.
    if (ended_) throw SimProcessEnded{*ended_};
    if (yieldHook_) yieldHook_();

    // Each timer that is due now runs once, to its end. Taking them up front keeps one yield's
    // work bounded even when a handler moves the clock past its own next tick.
    bool ran = false;
    for (long serial : book_.dueNow(now_)) {
        SimTimer* timer = book_.timerBySerial(serial);
        // An earlier tick in this round may have destroyed this timer, disabled it, or run it
        // already through a nested yield, so its right to tick is checked again.
        if (timer == nullptr || !SimTimersAndModals::MayTick(*timer, now_)) continue;
        timer->fire();
        ran = true;
    }
    // Only the clock moves here; a timer that becomes due runs at the next yield. With a step of
    // 0.01 s, a tick due in 0.004 s moves the clock by 0.004, and one due in 0.5 s moves it by
    // 0.01.
    if (!ran) {
        double next = now_ + yieldStep_;
        if (std::optional<double> due = book_.nextDueTime(); due && *due < next) next = *due;
        now_ = std::max(now_, next);
    }
}

void SimPlatform::endProcess(int status) {
    // The first status wins: endProcess(3) after endProcess(0) still throws 0.
    if (!ended_) ended_ = status;
    throw SimProcessEnded{*ended_};
}

// --- Scripted answers ---

void SimPlatform::messageBox(const std::string& text, const std::optional<std::string>& caption) {
    // The shown caption is settled now, so a later change of title leaves the record alone. An
    // empty caption counts as given; only nullopt takes the title.
    messageBoxes_.push_back({text, caption, now_, caption.value_or(applicationTitle_)});
    if (!messageBoxHook_) return;
    // The hook may queue more boxes; hand it a copy that stays valid.
    MessageBoxRecord record = messageBoxes_.back();
    book_.openMessageBox();
    // Closes the box even when the hook throws, as endProcess() does; otherwise the count would
    // stay up and no form would take input again.
    struct Close {
        SimTimersAndModals& book;
        ~Close() { book.closeMessageBox(); }
    } close{book_};
    messageBoxHook_(record);
}

std::string SimPlatform::chooseFileToOpen(const std::string& title, const std::string& initialDir,
                                          const std::string& filter) {
    // Logged before the queue is checked, so a request without an answer is recorded too.
    chooserLog_.push_back({title, initialDir, filter});
    if (chooserAnswers_.empty()) {
        throw SimMisuse("SimPlatform: the file chooser \"" + title +
                        "\" was shown but no answer was queued");
    }
    ChooserAnswer answer = std::move(chooserAnswers_.front());
    chooserAnswers_.pop_front();
    if (!answer.typed || answer.text.empty()) return answer.text;
    const std::string separator = pathSeparator();
    std::string local = answer.text;
    // A relative name goes under the folder: "a.db" in "/data" or "/data/" gives "/data/a.db",
    // while "/x/a.db" stays as it is.
    if (local.compare(0, separator.size(), separator) != 0) {
        const bool endsWithSeparator = initialDir.size() >= separator.size() &&
                                       initialDir.compare(initialDir.size() - separator.size(),
                                                          separator.size(), separator) == 0;
        local = initialDir + (endsWithSeparator ? "" : separator) + local;
    }
    return TypedChooserResult(answer.text, std::move(local));
}

void SimPlatform::queueModalScript(const std::string& formName,
                                   std::function<void(SimForm&)> script) {
    modalScripts_[formName].push_back(std::move(script));
}

std::unique_ptr<Form> SimPlatform::createForm(const std::string& name, FormStyle style) {
    return std::make_unique<SimForm>(*this, name, style);
}

SimForm* SimPlatform::findForm(const std::string& name) const {
    const std::vector<SimForm*>& forms = book_.forms();
    // Searched from the back, so the newest of several forms with one name is found.
    for (auto it = forms.rbegin(); it != forms.rend(); ++it) {
        if ((*it)->name() == name) return *it;
    }
    return nullptr;
}

SimForm& SimPlatform::form(const std::string& name) const {
    SimForm* found = findForm(name);
    if (found == nullptr) throw SimMisuse("SimPlatform: no form named " + name);
    return *found;
}

void SimPlatform::popupMenu(SimMenu& menu) {
    std::vector<int> visible = menu.visibleItems();
    popups_.push_back({menu.name(), visible});
    if (popupChoices_.empty()) {
        throw SimMisuse("SimPlatform: the pop-up menu " + menu.name() +
                        " was shown but no choice was queued");
    }
    int choice = popupChoices_.front();
    popupChoices_.pop_front();
    if (choice < 0) return;  // dismissed
    // The search comes first so that item() is asked only for an index known to be visible.
    if (std::find(visible.begin(), visible.end(), choice) == visible.end() ||
        menu.item(choice).isSeparator()) {
        throw SimMisuse("SimPlatform: pop-up choice " + std::to_string(choice) +
                        " is not a visible item of " + menu.name());
    }
    // The choice has already left the queue, so a pop-up opened by this item takes the next one.
    menu.item(choice).invoke();
}

}  // namespace quorvel
