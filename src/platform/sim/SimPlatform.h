// SimPlatform: the simulated twin of the platform, for tests.
//
// Time is virtual. advanceBy(seconds) runs the event loop for that much virtual time: every timer
// tick that falls due runs, in order of due time (ties in the order the timers were started). A
// tick is never entered again while it runs; ticks that fall due meanwhile are dropped, and the
// next one comes at the timer's next regular time. Inside a handler, yield() runs every timer
// that is due and not running; when none is due it moves virtual time on to the next due tick,
// or by the yield step (10 ms unless set), whichever comes first, so that every loop of yields
// ends.
//
// Message boxes return at once as if OK were pressed and are recorded. File choosers, modal forms
// and pop-up menus take answers that the test queues beforehand; one that finds no answer throws
// SimMisuse, so a test never hangs. endProcess() records the status and unwinds to the
// outermost advanceBy() (or to runUntilEnded(), or runEvent()) by throwing SimProcessEnded;
// afterwards the loop runs nothing more, and yield() throws SimProcessEnded again, since no code
// may run after the end.
//
// A form takes user input when it is enabled, no message box is open and no other modal form is
// shown above it; the controls (SimControls.h) pass a user action on only then. A timer with an
// interval of 0 or less never ticks.
#pragma once

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/sim/SimControls.h"
#include "platform/sim/SimTimersAndModals.h"

namespace quorvel {

class SimPlatform;

// Thrown by SimPlatform::endProcess; caught by advanceBy()/runUntilEnded().
struct SimProcessEnded {
    int status;
};

// Thrown where a test uses the simulation in a way it cannot answer: no file-chooser answer or
// pop-up choice queued, a modal script that left its form open, a control made twice, a lookup
// of a control that is not there. It derives from no standard exception, so no handler of the
// program's own code can take it for a failure it expected: it always reaches the test.
// Its text goes to standard error as it is thrown, since a test framework can name only the
// standard exceptions it catches.
struct SimMisuse {
    explicit SimMisuse(std::string text) : what(std::move(text)) {
        std::fprintf(stderr, "SimMisuse: %s\n", what.c_str());
    }
    std::string what;
};

class FaultyFileSystem;

class SimForm : public Form {
public:
    SimForm(SimPlatform& platform, std::string name, FormStyle style);
    ~SimForm() override;

    // Form
    const std::string& name() const override { return name_; }
    void setCaption(const std::string& caption) override { caption_ = caption; }
    std::string caption() const override { return caption_; }
    void setClientSize(int width, int height) override;
    void setFont(const Font& font) override { font_ = font; }
    void setIconFromResources() override { hasIcon_ = true; }
    int outerWidth() const override;
    int outerHeight() const override;
    int left() const override { return left_; }
    int top() const override { return top_; }
    void move(int left, int top) override;
    void setOuterSizeChangedHandler(Handler handler) override {
        outerSizeChanged_ = std::move(handler);
    }
    void setMinimized(bool minimized) override { minimized_ = minimized; }
    bool isMinimized() const override { return minimized_; }
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    bool isEnabled() const override { return enabled_; }
    void show() override;
    void showModal() override;
    void close() override;
    bool isOpen() const override { return open_; }
    void setCloseRequestHandler(Handler handler) override { closeRequest_ = std::move(handler); }
    void setFocus(Control* control) override { focus_ = control; }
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

    // For tests: controls by name and array index (-1 for none). Throws SimMisuse when
    // there is no such control.
    SimLabel& label(const std::string& name, int index = -1);
    SimButton& button(const std::string& name, int index = -1);
    SimTextBox& textBox(const std::string& name, int index = -1);
    SimListBox& listBox(const std::string& name, int index = -1);
    SimTimer& timer(const std::string& name);
    SimMenu& menu(const std::string& name);
    // A menu item of any of the form's menus, by its name and array index.
    SimMenuItem& menuItem(const std::string& name, int index = -1);
    bool hasControl(const std::string& name, int index = -1) const;
    // Every control in creation order, and the focus order: controls with a tab index of 0 or
    // more that can take focus (visible, not labels), by tab index.
    std::vector<Control*> controls() const;
    std::vector<Control*> focusOrder() const;
    Control* focus() const { return focus_; }

    int clientWidth() const { return clientWidth_; }
    int clientHeight() const { return clientHeight_; }
    FormStyle style() const { return style_; }
    const Font& font() const { return font_; }
    bool hasIcon() const { return hasIcon_; }
    // Whether the form is being shown modally now, and how often it was shown modally.
    bool isModal() const { return modal_; }
    int modalShowCount() const { return modalShowCount_; }
    SimPlatform& platform() const { return platform_; }
    // Whether user input reaches this form now.
    bool takesInput() const;
    // The user presses the close box. Returns false when the form took no input.
    bool userClose();

    // The frame around the client area, in twips, that outerWidth/outerHeight add.
    static constexpr int kFrameWidth = 120;
    static constexpr int kFrameHeight = 690;  // caption bar, menu bar and borders
    // A window manager frames the shown form anew: the frame takes the given size, and the
    // outer-size handler runs.
    void setFrame(int width, int height);

private:
    friend class SimPlatform;
    SimPlatform& platform_;
    std::string name_;
    FormStyle style_;
    std::string caption_;
    int clientWidth_ = 0;
    int clientHeight_ = 0;
    int left_ = 0;
    int top_ = 0;
    Font font_;
    bool hasIcon_ = false;
    bool minimized_ = false;
    bool enabled_ = true;
    bool open_ = false;
    bool modal_ = false;
    int modalShowCount_ = 0;
    Handler closeRequest_;
    Handler outerSizeChanged_;
    int frameWidth_ = kFrameWidth;
    int frameHeight_ = kFrameHeight;
    Control* focus_ = nullptr;
    std::vector<std::unique_ptr<Control>> controls_;
    std::vector<std::unique_ptr<SimTimer>> timers_;
    std::vector<std::unique_ptr<SimMenu>> menus_;
};

class SimPlatform : public Platform {
public:
    // The clock starts at 10:00:00 (36,000 s); the date text is "2026/12/20"; the screen is
    // 15360 x 11520 twips (1024 x 768 pixels at 96 dpi); the file system is the real one.
    SimPlatform();
    ~SimPlatform() override;

    // Platform
    double clockSeconds() override { return now_; }
    std::string currentDateText() override { return dateText_; }
    std::string currentTimeText() override;  // "HH:MM:SS" from the clock
    void yield() override;
    std::string commandLine() override { return commandLine_; }
    std::string programDirectory() override { return programDirectory_; }
    std::string applicationTitle() override { return applicationTitle_; }
    std::string pathSeparator() override { return "/"; }
    FileSystem& fileSystem() override;
    DBEngine& replicationEngine() override;
    int screenWidthTwips() override { return screenWidth_; }
    int screenHeightTwips() override { return screenHeight_; }
    void messageBox(const std::string& text,
                    const std::optional<std::string>& caption = std::nullopt) override;
    std::string chooseFileToOpen(const std::string& title, const std::string& initialDir,
                                 const std::string& filter) override;
    std::unique_ptr<Form> createForm(const std::string& name, FormStyle style) override;
    [[noreturn]] void endProcess(int status) override;

    // --- Time and the event loop ---
    void setClock(double seconds) { now_ = seconds; }
    // Moves virtual time on without running anything: what a long call that does not yield
    // (an engine exchange, say) does to the clock.
    void advanceClock(double seconds) { now_ += seconds; }
    // Runs the event loop until the clock has moved on by seconds (see the top of this file).
    // May be called from inside a handler (a modal form's script, say); ticks of timers whose
    // handler is running are then held back as usual. Returns early when the process ends.
    void advanceBy(double seconds);
    // Runs the event loop until the process ends or limitSeconds of virtual time have passed;
    // returns whether it ended.
    bool runUntilEnded(double limitSeconds);
    // Runs action as one event of the loop (a click the test makes, say): an endProcess() inside
    // it is caught here as in advanceBy(). Returns whether the process has ended.
    bool runEvent(const std::function<void()>& action);
    void setYieldStep(double seconds) { yieldStep_ = seconds; }
    long yieldCount() const { return yieldCount_; }
    // Called at every yield, before anything due runs: lets a test look inside a handler's
    // waits (or end the process there) without a timer of its own.
    void setYieldHook(std::function<void()> hook) { yieldHook_ = std::move(hook); }

    // --- The process ---
    bool processEnded() const { return ended_.has_value(); }
    int exitStatus() const { return ended_.value_or(-1); }
    void setCommandLine(std::string text) { commandLine_ = std::move(text); }
    void setProgramDirectory(std::string dir) { programDirectory_ = std::move(dir); }
    void setApplicationTitle(std::string title) { applicationTitle_ = std::move(title); }
    void setDateText(std::string text) { dateText_ = std::move(text); }
    void setScreenSizeTwips(int width, int height);
    // Replaces the file system (a fault-injecting wrapper, say).
    void setFileSystem(std::unique_ptr<FileSystem> fs) { fs_ = std::move(fs); }
    // Wraps the current file system in a FaultyFileSystem and returns it, for the test to choose
    // which calls fail. The platform owns it.
    FaultyFileSystem& useFaultyFileSystem();
    // The engine that replicationEngine() hands out; the test keeps it alive.
    void setEngine(DBEngine* engine) { engine_ = engine; }

    // --- Message boxes ---
    struct MessageBoxRecord {
        std::string text;
        std::optional<std::string> caption;  // nullopt: the application title
        double at;                           // the clock when it was shown
        // The caption as shown: the application title when none was given.
        std::string shownCaption;
    };
    const std::vector<MessageBoxRecord>& messageBoxes() const { return messageBoxes_; }
    // Called while the box is "open" (before it returns), to look at the state or act.
    void setMessageBoxHook(std::function<void(const MessageBoxRecord&)> hook) {
        messageBoxHook_ = std::move(hook);
    }

    // --- File chooser ---
    struct FileChooserRequest {
        std::string title;
        std::string initialDir;
        std::string filter;
    };
    // The chooser gives path, as when the user picks a file in its list.
    void queueFileChooserAnswer(std::string path) {
        chooserAnswers_.push_back({std::move(path), false});
    }
    // The user types text into the chooser's name field and accepts it. As the real chooser
    // does, a local name comes back as a path (a relative one under the chooser's folder), and
    // the name of a remote replica as typed (TypedChooserResult, ReplicaNames.h).
    void queueFileChooserTypedName(std::string text) {
        chooserAnswers_.push_back({std::move(text), true});
    }
    const std::vector<FileChooserRequest>& fileChooserRequests() const { return chooserLog_; }

    // --- Modal forms ---
    // Queues a script for the next modal showing of the named form. The script runs while the
    // form is shown and must close it (by a button, a menu item or userClose()); a form left open
    // makes showModal throw SimMisuse.
    void queueModalScript(const std::string& formName, std::function<void(SimForm&)> script);
    // The form with that name created last and still alive, or nullptr.
    SimForm* findForm(const std::string& name) const;
    SimForm& form(const std::string& name) const;  // throws when there is none

    // --- Pop-up menus ---
    // Queues the answer to the next pop-up: the item index to choose, or -1 to dismiss.
    void queuePopupChoice(int itemIndex) { popupChoices_.push_back(itemIndex); }
    struct PopupRecord {
        std::string menu;
        std::vector<int> visibleItems;  // indexes of the visible items, in menu order
    };
    const std::vector<PopupRecord>& popups() const { return popups_; }

    // The forms shown modally now, the innermost last.
    const std::vector<SimForm*>& modalStack() const { return book_.modalStack(); }
    // Whether a message box is open now (only inside the hook); meanwhile no form takes input.
    bool messageBoxOpen() const { return book_.messageBoxOpen(); }

private:
    // The forms, timers and menus register with the platform and ask it for their answers.
    friend class SimForm;
    friend class SimTimer;
    friend class SimMenu;
    void popupMenu(SimMenu& menu);

    double now_ = 36000.0;
    double yieldStep_ = 0.01;
    long yieldCount_ = 0;
    int loopDepth_ = 0;
    std::optional<int> ended_;
    std::string commandLine_;
    std::string programDirectory_ = "/opt/quorvel";
    std::string applicationTitle_ = "Quorvel 1.0.0";
    std::string dateText_ = "2026/12/20";
    int screenWidth_ = 15360;
    int screenHeight_ = 11520;
    std::unique_ptr<FileSystem> fs_;
    DBEngine* engine_ = nullptr;
    std::vector<MessageBoxRecord> messageBoxes_;
    std::function<void(const MessageBoxRecord&)> messageBoxHook_;
    std::function<void()> yieldHook_;
    struct ChooserAnswer {
        std::string text;
        bool typed;
    };
    std::deque<ChooserAnswer> chooserAnswers_;
    std::vector<FileChooserRequest> chooserLog_;
    std::map<std::string, std::deque<std::function<void(SimForm&)>>> modalScripts_;
    std::deque<int> popupChoices_;
    std::vector<PopupRecord> popups_;
    SimTimersAndModals book_;
};

}  // namespace quorvel
