// The simulated platform's clock, event loop and scripted answers: the rules that the logic's
// tests rely on.

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "platform/sim/SimPlatform.h"

namespace quorvel {
namespace {

// Checks by hand-driven time that the simulated platform runs ticks, modal forms and scripted
// answers in a fixed order. Simulated seconds pass only as a test moves them, through advanceBy,
// runUntilEnded, yield or a clock call, and a fresh platform starts at 36000, which reads
// 10:00:00. Handlers note what they saw in locals captured by reference, and the test compares
// those notes with the platform's own records. Scripts and answers must be queued before the call
// that uses them, because that call takes them at once or throws SimMisuse.
class SimPlatformTest : public ::testing::Test {
protected:
    // Must stay the first member: form is made from it, and reverse destruction then lets the form
    // go while its platform still exists.
    SimPlatform platform;
    std::unique_ptr<Form> form = platform.createForm("frmTest", FormStyle::kSizable);
    // The simulation's view of the same object as form, for reading state the Form interface
    // lacks. The cast is unchecked and relies on SimPlatform creating SimForm objects.
    SimForm& sim = static_cast<SimForm&>(*form);
};

TEST_F(SimPlatformTest, AdvanceByRunsOneTickPerIntervalAtItsDueTime) {
    Timer* timer = form->addTimer("tmrInterval", 1000);
    std::vector<double> at;
    timer->setTickHandler([&] { at.push_back(platform.clockSeconds()); });

    // The end is inclusive: from 36000, the tick due at exactly 36301 still runs, which makes 301
    // ticks and not 300.
    platform.advanceBy(301);

    ASSERT_EQ(at.size(), 301u);
    EXPECT_DOUBLE_EQ(at.front(), 36001.0);
    EXPECT_DOUBLE_EQ(at.back(), 36301.0);
    EXPECT_DOUBLE_EQ(platform.clockSeconds(), 36301.0);
    EXPECT_EQ(sim.timer("tmrInterval").tickCount(), 301);
}

TEST_F(SimPlatformTest, TimersFireByDueTimeThenCreationOrder) {
    std::vector<std::string> order;
    Timer* slow = form->addTimer("slow", 1500);
    Timer* a = form->addTimer("a", 500);
    Timer* b = form->addTimer("b", 500);
    // t is captured by value because the loop variable is gone by the time a tick runs; order
    // outlives the handlers' use and is shared.
    for (Timer* t : {slow, a, b}) t->setTickHandler([&order, t] { order.push_back(t->name()); });

    platform.advanceBy(1.5);

    // 36000.5: a, b; 36001.0: a, b; 36001.5: slow (created first), then a, b.
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a", "b", "slow", "a", "b"}));
}

TEST_F(SimPlatformTest, TickThatYieldsIsNotReenteredAndTicksDueMeanwhileAreDropped) {
    Timer* timer = form->addTimer("Timer1", 1000);
    int depth = 0;
    int maxDepth = 0;
    std::vector<double> starts;
    timer->setTickHandler([&] {
        ++depth;
        // Would reach 2 if a yield inside the handler started the same timer's tick again.
        maxDepth = std::max(maxDepth, depth);
        starts.push_back(platform.clockSeconds());
        // Only the first tick is long. It runs from 36001 to about 36004.5, so the later ticks
        // show the timer's regular rhythm again.
        if (starts.size() == 1) {
            // Busy for 3.5 s: three ticks fall due meanwhile.
            double until = platform.clockSeconds() + 3.5;
            while (platform.clockSeconds() < until) platform.yield();
        }
        --depth;
    });

    platform.advanceBy(6);

    EXPECT_EQ(maxDepth, 1);
    // Stops the test here if ticks are lacking, since the lines below index starts up to 2.
    ASSERT_GE(starts.size(), 3u);
    EXPECT_DOUBLE_EQ(starts[0], 36001.0);
    // The ticks due at 36002, 36003 and 36004 were dropped while the long one ran; the next
    // comes at its regular time, not at once when the long one returns.
    EXPECT_NEAR(starts[1], 36005.0, 1e-6);
    EXPECT_NEAR(starts[2], 36006.0, 1e-6);
    EXPECT_EQ(starts.size(), 3u);
}

// Non-reentry holds per timer: while one handler yields, another timer may still tick. Inner ticks
// fall at 0.3, 0.6 and 0.9 s, outer runs from 1.0 to 2.0 s, and the inner ticks at 1.2, 1.5 and
// 1.8 s land inside it.
TEST_F(SimPlatformTest, TwoTimersNestInsideEachOther) {
    Timer* outer = form->addTimer("tmrInterval", 1000);
    Timer* inner = form->addTimer("Timer1", 300);
    std::vector<std::string> events;
    bool outerRunning = false;
    outer->setTickHandler([&] {
        events.push_back("outer-start");
        outerRunning = true;
        double until = platform.clockSeconds() + 1.0;
        while (platform.clockSeconds() < until) platform.yield();
        outerRunning = false;
        events.push_back("outer-end");
    });
    inner->setTickHandler([&] { events.push_back(outerRunning ? "inner-nested" : "inner"); });

    platform.advanceBy(2.0);

    std::vector<std::string> expected = {"inner",        "inner",        "inner",
                                         "outer-start",  "inner-nested", "inner-nested",
                                         "inner-nested", "outer-end"};
    ASSERT_GE(events.size(), expected.size());
    // Only the first eight events are compared; whatever follows outer-end is left open.
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 8), expected);
}

TEST_F(SimPlatformTest, YieldMovesTimeSoThatAWaitLoopEnds) {
    // No timer exists here, so each yield moves the whole step: 2.0 / 0.25 = 8. The step is exact
    // in binary, so rounding cannot add a ninth yield.
    platform.setYieldStep(0.25);
    double start = platform.clockSeconds();
    long yields = 0;
    while (platform.clockSeconds() < start + 2.0) {
        platform.yield();
        ++yields;
    }
    EXPECT_EQ(yields, 8);
    EXPECT_EQ(platform.yieldCount(), 8);
}

TEST_F(SimPlatformTest, YieldStopsAtTheNextDueTickAndRunsIt) {
    // Ten times the timer's interval, so a yield that overlooked the due tick would land on
    // 36001.0 instead of 36000.1.
    platform.setYieldStep(1.0);
    Timer* timer = form->addTimer("t", 100);
    int ticks = 0;
    timer->setTickHandler([&] { ++ticks; });

    platform.yield();  // nothing due: time moves to the tick, not by the whole step
    EXPECT_DOUBLE_EQ(platform.clockSeconds(), 36000.1);
    EXPECT_EQ(ticks, 0);
    platform.yield();  // now it is due: it runs and time stands
    EXPECT_EQ(ticks, 1);
    EXPECT_DOUBLE_EQ(platform.clockSeconds(), 36000.1);
}

TEST_F(SimPlatformTest, YieldRunsATimerWhoseHandlerMovesTheClockOnlyOnce) {
    Timer* timer = form->addTimer("t", 100);
    int ticks = 0;
    timer->setTickHandler([&] {
        ++ticks;
        // Moves the clock from 36000.1 to 36001.1 while the tick is still running, so the due
        // times from 36000.2 on pass unserved.
        platform.advanceClock(1.0);  // a long call without yielding
    });
    // Puts the clock on the due time without running the tick; the yield that follows does that.
    platform.setClock(36000.1);
    platform.yield();
    EXPECT_EQ(ticks, 1);
    EXPECT_TRUE(sim.timer("t").tickMissed());
    platform.yield();  // the dropped ticks do not follow at once
    EXPECT_EQ(ticks, 1);
    platform.advanceBy(0.1);  // the next regular tick, at 36001.2
    // This tick moves the clock on by another second, beyond the end of advanceBy, and still
    // counts once.
    EXPECT_EQ(ticks, 2);
}

TEST_F(SimPlatformTest, DisablingStopsTicksAndEnablingStartsAFreshInterval) {
    Timer* timer = form->addTimer("t", 1000);
    int ticks = 0;
    timer->setTickHandler([&] { ++ticks; });
    // Leaves the interval 0.6 s old. Were it resumed later, the tick would come 0.4 s after
    // enabling; the 0.9 s wait below rules that out.
    platform.advanceBy(0.6);
    timer->setEnabled(false);
    platform.advanceBy(5);
    EXPECT_EQ(ticks, 0);

    timer->setEnabled(true);  // at 36005.6
    platform.advanceBy(0.9);
    EXPECT_EQ(ticks, 0);
    platform.advanceBy(0.1);
    EXPECT_EQ(ticks, 1);
}

TEST_F(SimPlatformTest, TimerOfADestroyedFormNoLongerTicks) {
    // Declared outside the form's scope, so a stray tick after the form is gone would be counted
    // here.
    int ticks = 0;
    {
        auto other = platform.createForm("frmOther", FormStyle::kFixedDialog);
        other->addTimer("t", 100)->setTickHandler([&] { ++ticks; });
        EXPECT_EQ(platform.findForm("frmOther"), other.get());
    }
    platform.advanceBy(1);
    EXPECT_EQ(ticks, 0);
    EXPECT_EQ(platform.findForm("frmOther"), nullptr);
}

TEST_F(SimPlatformTest, TickThatDestroysItsOwnFormIsSafe) {
    auto other = platform.createForm("frmOther", FormStyle::kSizable);
    int ticks = 0;
    other->addTimer("t", 100)->setTickHandler([&] {
        ++ticks;
        // Destroys the form, and with it the timer whose tick is still on the stack, so the loop
        // must not use that timer after the handler returns.
        other.reset();
    });
    platform.advanceBy(1);
    EXPECT_EQ(ticks, 1);
}

TEST_F(SimPlatformTest, EndProcessUnwindsToTheOutermostLoopAndRecordsTheStatus) {
    Timer* timer = form->addTimer("tmrInterval", 1000);
    int ticks = 0;
    bool afterEnd = false;
    timer->setTickHandler([&] {
        ++ticks;
        platform.advanceBy(0.5);  // a nested loop, as a modal script runs one
        // Does not return: control leaves the handler and comes out of runUntilEnded, which is why
        // afterEnd stays false.
        platform.endProcess(3);
        afterEnd = true;
    });

    EXPECT_TRUE(platform.runUntilEnded(10));
    EXPECT_FALSE(afterEnd);
    EXPECT_EQ(ticks, 1);
    EXPECT_TRUE(platform.processEnded());
    EXPECT_EQ(platform.exitStatus(), 3);
    // The running mark is cleared even though the handler was left by unwinding and not by a
    // normal return.
    EXPECT_FALSE(sim.timer("tmrInterval").isRunning());

    double now = platform.clockSeconds();
    platform.advanceBy(10);  // after the end nothing runs and time stands
    EXPECT_EQ(ticks, 1);
    EXPECT_DOUBLE_EQ(platform.clockSeconds(), now);
    // Unlike advanceBy, yield throws after the end. A loop that waits for the clock would
    // otherwise spin forever, as time no longer moves.
    EXPECT_THROW(platform.yield(), SimProcessEnded);
}

TEST_F(SimPlatformTest, RunEventCatchesTheEndOfAUserAction) {
    Button* button = form->addButton("cmdExit", -1, {}, "終了", 0);
    button->setClickHandler([&] { platform.endProcess(0); });
    EXPECT_TRUE(platform.runEvent([&] { sim.button("cmdExit").click(); }));
    EXPECT_EQ(platform.exitStatus(), 0);
}

TEST_F(SimPlatformTest, RunUntilEndedGivesUpAtTheLimit) {
    EXPECT_FALSE(platform.runUntilEnded(5));
    EXPECT_DOUBLE_EQ(platform.clockSeconds(), 36005.0);
    // The status stays -1 while no end was recorded, which keeps it apart from a real exit status
    // of 0.
    EXPECT_EQ(platform.exitStatus(), -1);
}

TEST_F(SimPlatformTest, ModalScriptRunsWhileTheFormIsShownAndTimersKeepRunning) {
    auto dialog = platform.createForm("frmSetting", FormStyle::kFixedDialog);
    Button* ok = dialog->addButton("cmdOK", -1, {}, "OK", 0);
    ok->setClickHandler([&] { dialog->close(); });
    Button* mainButton = form->addButton("cmdExecute", -1, {}, "開始", 0);
    int mainClicks = 0;
    mainButton->setClickHandler([&] { ++mainClicks; });
    int ticks = 0;
    form->addTimer("tmrInterval", 1000)->setTickHandler([&] { ++ticks; });

    bool ran = false;
    // Queued ahead because showModal runs the script itself and returns only after it; the script
    // plays the user.
    platform.queueModalScript("frmSetting", [&](SimForm& shown) {
        ran = true;
        EXPECT_TRUE(shown.isModal());
        EXPECT_TRUE(shown.isOpen());
        EXPECT_EQ(platform.modalStack().back(), &shown);
        EXPECT_FALSE(sim.takesInput());
        // A click on the blocked main form reports false and leaves its handler unrun, so
        // mainClicks stays 0.
        EXPECT_FALSE(sim.button("cmdExecute").click());
        // Ticks of the main form's timer go on at 36001 and 36002, giving the two counted below.
        platform.advanceBy(2);
        // The script has to close the form before it ends, or showModal throws.
        EXPECT_TRUE(shown.button("cmdOK").click());
    });
    dialog->showModal();

    EXPECT_TRUE(ran);
    EXPECT_EQ(mainClicks, 0);
    EXPECT_EQ(ticks, 2);
    EXPECT_FALSE(dialog->isOpen());
    EXPECT_TRUE(platform.modalStack().empty());
    EXPECT_EQ(static_cast<SimForm&>(*dialog).modalShowCount(), 1);
    EXPECT_TRUE(sim.takesInput());
}

TEST_F(SimPlatformTest, ModalShowingWithoutAScriptOrLeftOpenThrows) {
    auto dialog = platform.createForm("frmSetting", FormStyle::kFixedDialog);
    EXPECT_THROW(dialog->showModal(), SimMisuse);

    platform.queueModalScript("frmSetting", [](SimForm&) {});
    EXPECT_THROW(dialog->showModal(), SimMisuse);
    // The failed showings must also take the dialog off the stack, or the main form would stay
    // blocked.
    EXPECT_TRUE(platform.modalStack().empty());
    EXPECT_TRUE(sim.takesInput());
}

TEST_F(SimPlatformTest, MessageBoxesAreRecordedWithTheirShownCaption) {
    platform.setClock(36000.5);
    bool hookSawBlockedInput = false;
    platform.setMessageBoxHook([&](const SimPlatform::MessageBoxRecord& box) {
        EXPECT_EQ(box.text, "設定ファイルが見つかりません");
        // The hook runs while the box is open, the one moment at which the blocked input can be
        // seen.
        hookSawBlockedInput = !sim.takesInput();
    });
    platform.messageBox("設定ファイルが見つかりません");
    // Removed because it expects the first box's text and would fail on the next ones.
    platform.setMessageBoxHook(nullptr);
    platform.messageBox("b", "");
    platform.messageBox("c", "題");

    ASSERT_EQ(platform.messageBoxes().size(), 3u);
    EXPECT_TRUE(hookSawBlockedInput);
    EXPECT_FALSE(platform.messageBoxOpen());
    const auto& boxes = platform.messageBoxes();
    EXPECT_EQ(boxes[0].caption, std::nullopt);
    // Without a caption argument the record keeps nullopt as the caption and shows the application
    // title.
    EXPECT_EQ(boxes[0].shownCaption, "Quorvel 1.0.0");
    EXPECT_DOUBLE_EQ(boxes[0].at, 36000.5);
    EXPECT_EQ(boxes[1].shownCaption, "");
    EXPECT_EQ(boxes[2].shownCaption, "題");
}

TEST_F(SimPlatformTest, FileChooserPopsQueuedAnswersAndThrowsWithoutOne) {
    platform.queueFileChooserAnswer("/data/a.mdb");
    platform.queueFileChooserAnswer("");
    EXPECT_EQ(platform.chooseFileToOpen("t1", "/data", "MDB|*.mdb"), "/data/a.mdb");
    EXPECT_EQ(platform.chooseFileToOpen("t2", "", ""), "");
    EXPECT_THROW(platform.chooseFileToOpen("t3", "", ""), SimMisuse);
    // The request that threw is recorded too, so there are three requests for two answers.
    ASSERT_EQ(platform.fileChooserRequests().size(), 3u);
    EXPECT_EQ(platform.fileChooserRequests()[0].initialDir, "/data");
    EXPECT_EQ(platform.fileChooserRequests()[0].filter, "MDB|*.mdb");
}

// A typed name comes back as the real chooser gives it: a remote replica's name as typed, a
// local one as a path under the chooser's folder.
TEST_F(SimPlatformTest, FileChooserResolvesTypedLocalNamesAndKeepsRemoteOnes) {
    struct Case {
        const char* typed;
        const char* folder;
        const char* given;
    };
    // Names that start with lower-case "ssh:" and hold a slash come back as typed. Others are
    // joined to the folder unless absolute, without tidying "./" and without doubling the slash of
    // "/".
    const Case cases[] = {
        {"ssh://u@h:2222/srv/a.db", "/data", "ssh://u@h:2222/srv/a.db"},
        {"ssh://h/~/a.db", "/data", "ssh://h/~/a.db"},
        {"ssh:h/a.db", "/data", "ssh:h/a.db"},    // malformed, but remote: the engine says why
        {"ssh:a.db", "/data", "/data/ssh:a.db"},  // a bare name: a file of the folder
        {"./ssh:a.db", "/data", "/data/./ssh:a.db"},
        {"SSH://h/a.db", "/data", "/data/SSH://h/a.db"},  // the scheme is lower case
        {"a.mdb", "/data", "/data/a.mdb"},
        {"a.mdb", "/", "/a.mdb"},
        {"/elsewhere/b.mdb", "/data", "/elsewhere/b.mdb"},
        {"", "/data", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        platform.queueFileChooserTypedName(c.typed);
        EXPECT_EQ(platform.chooseFileToOpen("t", c.folder, "MDB|*.mdb"), c.given);
    }
}

TEST_F(SimPlatformTest, PopupRecordsVisibleItemsAndRunsTheChoice) {
    Menu* menu = form->addMenu("mnuPopup", "Popup");
    std::vector<int> chosen;
    for (int i = 0; i < 3; ++i) {
        // i is captured by value, so each item reports its own index after the loop has moved on.
        menu->addItem("mnuPopupItem", i, "item" + std::to_string(i))->setClickHandler([&chosen, i] {
            chosen.push_back(i);
        });
    }
    sim.menu("mnuPopup").item(1).setVisible(false);

    // Choices are used in queue order: 2 runs that item's handler, -1 closes the menu with no
    // choice, and 1 names the item hidden above.
    platform.queuePopupChoice(2);
    platform.queuePopupChoice(-1);
    platform.queuePopupChoice(1);  // hidden: a test fault
    menu->popup();
    menu->popup();
    EXPECT_THROW(menu->popup(), SimMisuse);
    EXPECT_THROW(menu->popup(), SimMisuse);  // nothing queued

    EXPECT_EQ(chosen, std::vector<int>{2});
    // All four popups are recorded, including the two that threw.
    ASSERT_EQ(platform.popups().size(), 4u);
    EXPECT_EQ(platform.popups()[0].menu, "mnuPopup");
    EXPECT_EQ(platform.popups()[0].visibleItems, (std::vector<int>{0, 2}));
}

TEST_F(SimPlatformTest, ClockTextsAndServices) {
    struct Case {
        double clock;
        const char* text;
    };
    // Fractions are cut, not rounded: 3599.99 stays at 00:59:59. Whole days drop out: 86400 + 3661
    // leaves 3661 s, which is 01:01:01.
    for (const Case& c :
         {Case{36000.0, "10:00:00"}, Case{3599.99, "00:59:59"}, Case{86399.5, "23:59:59"},
          Case{86400.0, "00:00:00"}, Case{86400.0 + 3661.0, "01:01:01"}}) {
        platform.setClock(c.clock);
        EXPECT_EQ(platform.currentTimeText(), c.text) << c.clock;
    }
    EXPECT_EQ(platform.currentDateText(), "2026/12/20");
    EXPECT_EQ(platform.applicationTitle(), "Quorvel 1.0.0");
    EXPECT_EQ(platform.pathSeparator(), "/");
    EXPECT_EQ(platform.screenWidthTwips(), 15360);
    EXPECT_THROW(platform.replicationEngine(), SimMisuse);
    EXPECT_FALSE(platform.fileSystem().currentDirectory().empty());
}

}  // namespace
}  // namespace quorvel
