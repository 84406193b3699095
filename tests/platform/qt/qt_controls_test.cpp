// The Qt forms and controls: the list-box rules against Qt's own habits, the right press, the
// timer's re-entrance guard, the text box's exact text and caret, placement in twips, the
// fixed dialog that Enter and Esc leave alone, modal showing, and the menus.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFocusEvent>
#include <QListWidget>
#include <QMenu>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "QtTestApplication.h"
#include "platform/ListBoxContract.h"
#include "platform/qt/QtConvert.h"
#include "platform/qt/QtForm.h"
#include "platform/qt/QtPlatform.h"

namespace quorvel::qt {
namespace {

// Drives the Qt forms and controls through the platform's own interfaces, then compares what those
// report with the Qt widgets beneath, reached through QtForm. Each test gets a fresh platform and
// main form; some create further forms from the same platform. Input comes from QTest as mouse and
// key events. showModal() and popup() block, so steps that must happen during them are queued
// beforehand with a zero-delay single shot. The tests on disabled forms give the same steps to an
// enabled twin and expect both to end alike.
class QtControlsTest : public ::testing::Test {
protected:
    // The cast is unchecked and relies on the form having come from a QtPlatform.
    QtForm& qtForm(Form& f) { return static_cast<QtForm&>(f); }

    void SetUp() override { form->setClientSize(7440, 6285); }

    QtPlatform platform;
    // Declared after platform, so the form is destroyed first, while the platform it came from
    // still exists.
    std::unique_ptr<Form> form = platform.createForm("frmMain", FormStyle::kSizable);
};

// --- List box ---

TEST_F(QtControlsTest, ListBoxFollowsTheListBoxRulesNotQts) {
    // The hooks below capture this by reference and look the widget up at each call, so they
    // follow whichever list was made last and hold no pointer into an earlier form.
    std::unique_ptr<Form> caseForm;
    const auto viewOf = [&](ListBox& l) {
        return static_cast<QListWidget*>(qtForm(*caseForm).widgetOf(&l));
    };
    // In viewport coordinates, which is why the mouse events below go to the viewport and not to
    // the list widget.
    const auto centreOf = [&](ListBox& l, int row) {
        return viewOf(l)->visualItemRect(viewOf(l)->item(row)).center();
    };
    ListBoxTwin twin;
    twin.makeList = [&]() -> ListBox& {
        // The assignment destroys the form of the previous call together with its controls, so a
        // list from an earlier call must not be used after this.
        caseForm = platform.createForm("frmCase", FormStyle::kSizable);
        caseForm->setClientSize(3000, 3000);
        return *caseForm->addListBox("lstCase", -1, Rect{0, 0, 1500, 1500}, 0);
    };
    // The user's clicks need the form on the screen.
    twin.beforeAct = [&](ListBox& l) {
        caseForm->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(viewOf(l)->window()));
    };
    twin.userSelect = [&](ListBox& l, int row) {
        QTest::mouseClick(viewOf(l)->viewport(), Qt::LeftButton, {}, centreOf(l, row));
    };
    twin.userRightPress = [&](ListBox& l, int row) {
        QTest::mousePress(viewOf(l)->viewport(), Qt::RightButton, {}, centreOf(l, row));
        QTest::mouseRelease(viewOf(l)->viewport(), Qt::RightButton, {}, centreOf(l, row));
    };
    // What the user sees agrees: the one selected row, also the current one.
    twin.afterAct = [&](ListBox& l, int selected, int) {
        QListWidget* view = viewOf(l);
        const QList<QListWidgetItem*> shown = view->selectedItems();
        // With nothing selected the current row is not compared, since Qt may have a current row
        // that is not selected, for example after the list took the focus.
        if (selected < 0) {
            EXPECT_TRUE(shown.isEmpty());
        } else {
            ASSERT_EQ(shown.size(), 1);
            EXPECT_EQ(view->row(shown.front()), selected);
            EXPECT_EQ(view->currentRow(), selected);
        }
    };
    // The rules themselves live in the shared contract; this test supplies only the hooks that
    // make a list, act as the user and look at the result.
    CheckListBoxContract(twin);
}

TEST_F(QtControlsTest, ListBoxItemsKeepTheirBytes) {
    // A path written elsewhere need not be UTF-8: it shows with a replacement character and
    // reads back byte for byte, to be saved or handed to the engine unchanged.
    ListBox* list = form->addListBox("lstSourceFiles", -1, Rect{120, 4080, 3375, 2040}, 7);
    const std::string latin1 = "/t/caf\xe9.mdb";
    // FF and FE never occur in UTF-8, and E3 81 begins a three-byte character that the dot cuts
    // short.
    const std::string broken = "/t/\xff\xfe\xe3\x81.mdb";
    list->addItem(latin1);
    // Inserting at 0 moves the first path to row 1, which is where it is looked for below, both in
    // the list and in the widget.
    list->insertItem(0, broken);
    list->addItem("/t/日本語.mdb");
    EXPECT_EQ(list->item(0), broken);
    EXPECT_EQ(list->item(1), latin1);
    EXPECT_EQ(list->item(2), "/t/日本語.mdb");
    // Replacing an item must replace its kept bytes too, not only the text on show.
    list->setItem(2, latin1 + "x");
    EXPECT_EQ(list->item(2), latin1 + "x");
    auto* widget = static_cast<QListWidget*>(qtForm(*form).widgetOf(list));
    // The single byte E9 becomes one U+FFFD on the screen, while item(1) above still gave the byte
    // itself.
    EXPECT_EQ(widget->item(1)->text(), QStringLiteral("/t/caf\uFFFD.mdb"));
}

TEST_F(QtControlsTest, ListBoxTakesTheUserSelectionAndNotARightPress) {
    ListBox* list = form->addListBox("lstSourceFiles", -1, Rect{120, 120, 3000, 2000}, 0);
    std::vector<int> clicksAt;  // the selection as each Click saw it
    std::vector<int> presses;
    list->setClickHandler([&] { clicksAt.push_back(list->selectedIndex()); });
    list->setMouseDownHandler([&](int button) { presses.push_back(button); });
    for (const char* text : {"a", "b", "c"}) list->addItem(text);
    form->show();
    auto* view = static_cast<QListWidget*>(qtForm(*form).widgetOf(list));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view->window()));
    const auto centreOf = [&](int row) { return view->visualItemRect(view->item(row)).center(); };

    // Taking the focus makes a row current in Qt, but selects nothing.
    QFocusEvent focusIn(QEvent::FocusIn, Qt::TabFocusReason);
    // Sent straight to the view, so the step does not depend on the window system making the
    // window active.
    QApplication::sendEvent(view, &focusIn);
    EXPECT_EQ(list->selectedIndex(), -1);

    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, centreOf(1));
    EXPECT_EQ(list->selectedIndex(), 1);
    // The handler read 1, so the new selection is already in place when Click is raised.
    EXPECT_EQ(clicksAt, std::vector<int>{1});
    EXPECT_EQ(presses, std::vector<int>{kLeftButton});

    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, centreOf(1));
    EXPECT_EQ(clicksAt, std::vector<int>{1}) << "the same item again is no change";

    QTest::mousePress(view->viewport(), Qt::RightButton, {}, centreOf(2));
    QTest::mouseRelease(view->viewport(), Qt::RightButton, {}, centreOf(2));
    // The right press on row 2 is reported to the mouse handler, but the selection, the current
    // row and the number of Clicks stay as they were.
    EXPECT_EQ(presses.back(), kRightButton);
    EXPECT_EQ(list->selectedIndex(), 1);
    EXPECT_EQ(view->currentRow(), 1);
    EXPECT_EQ(clicksAt.size(), 1u);

    // Ctrl+click would deselect in Qt; the list keeps its selection.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ControlModifier, centreOf(1));
    EXPECT_EQ(list->selectedIndex(), 1);
    ASSERT_EQ(view->selectedItems().size(), 1);
    EXPECT_EQ(view->row(view->selectedItems().front()), 1);

    // Down steps from the current row, 1, to row 2, and a selection made by key raises Click just
    // as one made by mouse does.
    QTest::keyClick(view, Qt::Key_Down);
    EXPECT_EQ(list->selectedIndex(), 2);
    EXPECT_EQ(clicksAt, (std::vector<int>{1, 2}));
}

// --- Timer ---

TEST_F(QtControlsTest, TimerIsNotReenteredWhileItsHandlerYields) {
    Timer* timer = form->addTimer("tmrInterval", 50);
    // Goes up on entry and down on exit. A tick delivered from within the handler's own yield
    // would take it to 2, and deepest would keep that.
    int depth = 0;
    int deepest = 0;
    int ticks = 0;
    timer->setTickHandler([&] {
        ++depth;
        deepest = std::max(deepest, depth);
        ++ticks;
        // The first tick stays busy, yielding, for eight intervals.
        if (ticks == 1) YieldFor(platform, 400);
        --depth;
    });
    ASSERT_TRUE(YieldUntil(platform, [&] { return ticks >= 1 && depth == 0; }));
    // Shorter than the 50 ms interval, so at most one regular tick can fall into it.
    YieldFor(platform, 30);

    EXPECT_EQ(deepest, 1);
    // The ticks that fell due meanwhile were dropped, not queued: at most the next regular one
    // came in the 30 ms since, and the ticks go on.
    EXPECT_LE(ticks, 2);
    EXPECT_TRUE(YieldUntil(platform, [&] { return ticks >= 3; }));
    EXPECT_EQ(deepest, 1);

    timer->setEnabled(false);
    const int whenDisabled = ticks;
    // Three intervals: time enough for a tick to show if disabling had left one pending.
    YieldFor(platform, 150);
    EXPECT_EQ(ticks, whenDisabled);
}

TEST_F(QtControlsTest, TimerDisabledByItsHandlerHasNoTickToFollow) {
    Timer* timer = form->addTimer("Timer1", 20);
    int ticks = 0;
    timer->setTickHandler([&] {
        ++ticks;
        // Five intervals of 20 ms pass in here, so ticks fall due before the handler disables the
        // timer. None of them may be delivered afterwards.
        YieldFor(platform, 100);
        timer->setEnabled(false);
    });
    ASSERT_TRUE(YieldUntil(platform, [&] { return !timer->isEnabled(); }));
    YieldFor(platform, 100);
    EXPECT_EQ(ticks, 1);

    timer->setEnabled(true);
    // The second tick disables the timer again on its way out, so the count stays at 2 and can be
    // compared exactly.
    EXPECT_TRUE(YieldUntil(platform, [&] { return ticks == 2; }));
}

TEST_F(QtControlsTest, TickAfterATickThatOutlastedItsIntervalComesAtTheRegularTimeNotBefore) {
    // The first tick yields for longer than the interval, so the tick due meanwhile is dropped
    // and the next one comes at the third regular time. It must not come early: the banner's
    // timer and the scheduler's are due together every second, and the one started first must
    // tick first. Several timers, since a follow-up that strays does so by chance.
    constexpr int kIntervalMs = 200;
    // 3 * 200 ms is 600,000,000 ns. The first tick comes at 200 ms and yields for 250 ms, until
    // about 450 ms; that passes the regular time at 400 ms, so the next one is at 600 ms.
    constexpr qint64 kThirdRegularNs = qint64{3} * kIntervalMs * 1000000;
    for (int trial = 0; trial < 5; ++trial) {
        SCOPED_TRACE(trial);
        // Each timer starts at an odd moment, not where the last one's tick left off.
        QElapsedTimer spin;
        spin.start();
        // Waits 3, 10, 17, 24 and 31 ms in the five trials. It spins instead of yielding, so no
        // events are handled that could line the start up with a tick.
        while (spin.nsecsElapsed() < (3 + 7 * trial) * 1000000) {
        }
        QElapsedTimer sinceStarted;  // started before the timer: times read a little late
        sinceStarted.start();
        Timer* timer = form->addTimer("tmrInterval", kIntervalMs);
        std::vector<qint64> ticksNs;
        timer->setTickHandler([&] {
            ticksNs.push_back(sinceStarted.nsecsElapsed());
            if (ticksNs.size() == 1) YieldFor(platform, kIntervalMs + 50);
        });
        ASSERT_TRUE(YieldUntil(platform, [&] { return ticksNs.size() >= 2; }));
        timer->setEnabled(false);
        // The handler refers to locals of this pass, while the timer belongs to the form and
        // outlives them, so the handler is taken away before they go.
        timer->setTickHandler({});
        // Rounded down to the millisecond at most, never further.
        EXPECT_GE(ticksNs[1], kThirdRegularNs - 1500000)
            << "early by " << (kThirdRegularNs - ticksNs[1]) / 1000 << " us";
        // The bounds are 598.5 ms and 700 ms: half an interval late is accepted, but a tick that
        // slipped to the fourth regular time, 800 ms, fails.
        EXPECT_LT(ticksNs[1], kThirdRegularNs + qint64{kIntervalMs} * 1000000 / 2);
    }
}

// --- Text box ---

struct TextCase {
    const char* name;
    std::string text;
    // The widget holds one LF where the exact text has CR LF, so its positions lag by one for each
    // such pair before them.
    QString shown;
    int caret;       // asked for, in UTF-16 units of the exact text
    int shownCaret;  // where the widget puts it
    int caretBack;   // what caretPosition() then says
};

TEST_F(QtControlsTest, TextBoxKeepsItsTextExactlyAndMapsTheCaret) {
    // Caret 6 in "a\r\nb\r\n" lies behind two pairs, so the widget has it at 4, and 4 maps back to
    // 6. Caret 2 in "a\r\nb" falls between CR and LF; the widget's 2 is already the start of "b",
    // which reads back as 3. A surrogate pair takes two units in both texts, so only the CR LF
    // after it shifts the caret, from 4 to 3. Caret 99 is cut to the length of the text, 4.
    const std::vector<TextCase> cases = {
        {"CrLf lines, caret at the end", "a\r\nb\r\n", "a\nb\n", 6, 4, 6},
        {"caret inside the first line", "ab\r\ncd", "ab\ncd", 1, 1, 1},
        {"caret between CR and LF goes past the break", "a\r\nb", "a\nb", 2, 2, 3},
        {"Japanese text", "日本\r\n語", "日本\n語", 5, 4, 5},
        {"a surrogate pair counts two", "𠮷\r\nx", "𠮷\nx", 4, 3, 4},
        {"a lone LF stays", "a\nb", "a\nb", 3, 3, 3},
        {"caret past the end stops there", "ab\r\n", "ab\n", 99, 3, 4},
        {"empty", "", "", 0, 0, 0},
    };
    TextBox* box = form->addTextBox("txtState", -1, Rect{120, 720, 7215, 2895}, true, 2);
    // The cast holds because the box is made multi-line; a one-line box is made by passing false
    // there.
    auto* edit = static_cast<QPlainTextEdit*>(qtForm(*form).widgetOf(box));
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        box->setText(c.text);
        box->setCaretPosition(c.caret);
        EXPECT_EQ(box->text(), c.text);
        EXPECT_EQ(edit->toPlainText(), c.shown);
        EXPECT_EQ(edit->textCursor().position(), c.shownCaret);
        EXPECT_EQ(box->caretPosition(), c.caretBack);
    }
    // A change of font leaves the kept text alone (the lone LF stays a lone LF).
    box->setText("a\nb");
    box->setFont(Font{"ＭＳ ゴシック", 12, true});
    EXPECT_EQ(box->text(), "a\nb");
}

TEST_F(QtControlsTest, TextBoxGrowingLineByLineScrollsToTheCaret) {
    TextBox* box = form->addTextBox("txtState", -1, Rect{120, 720, 7215, 2895}, true, 2);
    auto* edit = static_cast<QPlainTextEdit*>(qtForm(*form).widgetOf(box));
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(edit->window()));
    std::string expected;
    for (int i = 0; i < 60; ++i) {
        const std::string line = "同期 " + std::to_string(i) + "\r\n";
        box->setText(box->text() + line);  // the way the status area gains its lines
        expected += line;
        // The caret counts UTF-16 units, not bytes, so the length is taken after conversion: "同期 "
        // is 3 units but 7 bytes in UTF-8.
        box->setCaretPosition(static_cast<int>(ToQString(box->text()).size()));
    }
    EXPECT_EQ(box->text(), expected);
    // The widget is compared with the whole expected text, so a line lost or doubled in any of the
    // 60 rounds shows up here.
    EXPECT_EQ(edit->toPlainText(), ShownText(ToQString(expected)));
    EXPECT_EQ(box->caretPosition(), ToQString(expected).size());
    // Scrolled down so that the caret, on the last line, is in view.
    EXPECT_GT(edit->verticalScrollBar()->value(), 0);
    EXPECT_TRUE(edit->viewport()->rect().contains(edit->cursorRect()));

    // A text that does not extend the old one replaces it.
    box->setText("x\r\n");
    EXPECT_EQ(edit->toPlainText(), "x\n");
}

TEST_F(QtControlsTest, TextBoxTakesWhatTheUserTypesWithCrLf) {
    TextBox* box = form->addTextBox("txtState", -1, Rect{0, 0, 3000, 1500}, true, 0);
    auto* edit = static_cast<QPlainTextEdit*>(qtForm(*form).widgetOf(box));
    box->setText("a\r\n");
    // Just behind the CR LF, at the start of the empty second line.
    box->setCaretPosition(3);
    QTest::keyClicks(edit, "bc");
    QTest::keyClick(edit, Qt::Key_Return);
    // Return adds a single line break in the widget, which the box reports as CR LF like the
    // breaks the program set. The caret goes from 3 to 5 with "bc" and to 7 with the break.
    EXPECT_EQ(box->text(), "a\r\nbc\r\n");
    EXPECT_EQ(box->caretPosition(), 7);
}

TEST_F(QtControlsTest, TextTheProgramSetsIsNotUndone) {
    TextBox* box = form->addTextBox("txtState", -1, Rect{0, 0, 3000, 1500}, true, 0);
    auto* edit = static_cast<QPlainTextEdit*>(qtForm(*form).widgetOf(box));
    box->setText("a\r\n");
    box->setCaretPosition(3);
    QTest::keyClicks(edit, "x");
    // The typed x is part of text(), so the program's line goes behind it and does not overwrite
    // it.
    box->setText(box->text() + "b\r\n");  // added, as the status area gains a line
    QTest::keyClick(edit, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(box->text(), "a\r\nxb\r\n");
    // Setting the text leaves no undo history, not even for the x typed before it, so Ctrl+Z finds
    // nothing to take back.
    EXPECT_FALSE(edit->document()->isUndoAvailable());
}

// One step of what a program does to a text box: add text at the end, place the caret (at the
// end when caret is -1), or replace the text.
struct TextStep {
    enum Kind { kAdd, kCaret, kReplace } kind;
    std::string text;
    // Read only for kCaret steps, so the others can leave it out.
    int caret = -1;
};

// Gives two steps for each line, the text and then the caret at the end. The tail goes before the
// line break, to make long lines; the numbers let a later batch go on where an earlier one
// stopped.
std::vector<TextStep> StatusLines(int from, int count, const std::string& tail = "") {
    std::vector<TextStep> steps;
    for (int i = from; i < from + count; ++i) {
        steps.push_back({TextStep::kAdd, "同期 " + std::to_string(i) + tail + "\r\n"});
        steps.push_back({TextStep::kCaret, "", -1});
    }
    return steps;
}

// Flattens the parts in order, so a case can mix generated lines with steps written out by hand.
std::vector<TextStep> Joined(std::vector<std::vector<TextStep>> parts) {
    std::vector<TextStep> steps;
    for (auto& part : parts) steps.insert(steps.end(), part.begin(), part.end());
    return steps;
}

TEST_F(QtControlsTest, TextBoxOfADisabledFormEndsAsAnEnabledOneAndShowsAtItsRepaint) {
    // The same steps on a box of an enabled form and on one of a disabled form (a run), whose
    // widget may do them once a frame: it shows them at its next repaint, and is as the enabled
    // one's in text, caret and scrolling, once enabled.
    const std::string wide(300, 'w');
    // The cases differ in the way to the final state, not only in that state. With the caret set
    // to 12 and lines added after it, for example, the view goes up to the first lines and down
    // again. A widget that catches up later must end scrolled as if it had made each move.
    const struct {
        const char* name;
        std::vector<TextStep> steps;
    } cases[] = {
        {"the status area's lines, caret at the end after each", StatusLines(0, 60)},
        {"long lines", StatusLines(0, 40, wide)},
        {"lines after the caret, and no caret after them",
         Joined({StatusLines(0, 30), {{TextStep::kAdd, "a\r\n"}, {TextStep::kAdd, "b"}}})},
        {"caret inside, then lines",
         Joined({StatusLines(0, 30), {{TextStep::kCaret, "", 12}}, StatusLines(30, 3)})},
        {"caret inside a long line, then lines",
         Joined({StatusLines(0, 30, wide), {{TextStep::kCaret, "", 250}}, StatusLines(30, 2)})},
        {"emptied and begun again",
         Joined({StatusLines(0, 40),
                 {{TextStep::kReplace, ""}, {TextStep::kCaret, "", 0}},
                 {{TextStep::kReplace, "x\r\n"}, {TextStep::kCaret, "", -1}},
                 StatusLines(40, 5)})},
        {"caret twice", Joined({StatusLines(0, 30), {{TextStep::kCaret, "", 5}}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Index 0 stays enabled and is the reference; index 1 is disabled once both windows are on
        // the screen.
        std::unique_ptr<Form> forms[2];
        TextBox* boxes[2];
        QPlainTextEdit* edits[2];
        for (int i = 0; i < 2; ++i) {
            forms[i] =
                platform.createForm(i == 0 ? "frmEnabled" : "frmDisabled", FormStyle::kSizable);
            forms[i]->setClientSize(4000, 2000);
            boxes[i] = forms[i]->addTextBox("txtState", -1, Rect{0, 0, 3000, 1500}, true, 0);
            edits[i] = static_cast<QPlainTextEdit*>(qtForm(*forms[i]).widgetOf(boxes[i]));
            forms[i]->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(edits[i]->window()));
        }
        forms[1]->setEnabled(false);
        for (const TextStep& step : c.steps) {
            // Both boxes take a step before the next one begins, and nothing yields in between, so
            // the disabled form's widget may be all the steps behind when the loop ends.
            for (TextBox* box : boxes) {
                switch (step.kind) {
                    case TextStep::kAdd:
                        box->setText(box->text() + step.text);
                        break;
                    case TextStep::kReplace:
                        box->setText(step.text);
                        break;
                    case TextStep::kCaret:
                        // The end is measured on the box's own text, which must be up to date even
                        // while its widget lags.
                        box->setCaretPosition(
                            step.caret >= 0 ? step.caret
                                            : static_cast<int>(ToQString(box->text()).size()));
                        break;
                }
            }
        }
        // Checked before any yield: the text the program reads back may not wait for the repaint.
        EXPECT_EQ(boxes[1]->text(), boxes[0]->text());
        EXPECT_TRUE(YieldUntil(platform, [&] {
            return edits[1]->toPlainText() == edits[0]->toPlainText();
        })) << "not shown at the repaint";
        // Still disabled here, so it was not enabling that brought the text onto the screen.
        EXPECT_FALSE(forms[1]->isEnabled());

        // Enabling must complete whatever is still outstanding before it returns, since the
        // comparisons below follow without a yield.
        forms[1]->setEnabled(true);
        EXPECT_EQ(edits[1]->toPlainText(), edits[0]->toPlainText());
        EXPECT_EQ(edits[1]->textCursor().position(), edits[0]->textCursor().position());
        EXPECT_EQ(edits[1]->verticalScrollBar()->value(), edits[0]->verticalScrollBar()->value());
        EXPECT_EQ(edits[1]->horizontalScrollBar()->value(),
                  edits[0]->horizontalScrollBar()->value());
        EXPECT_EQ(boxes[1]->caretPosition(), boxes[0]->caretPosition());
    }
}

TEST_F(QtControlsTest, ListBoxOfADisabledFormEndsAsAnEnabledOneAndShowsAtItsRepaint) {
    // Selections made while the form is disabled (a run selecting each target in turn) reach
    // the view at its next repaint; once enabled, it shows the same selection, scrolled alike.
    const std::vector<int> pass = [] {
        std::vector<int> rows;
        for (int row = 0; row < 40; ++row) rows.push_back(row);
        return rows;
    }();
    // Where a list ends up scrolled depends on the way there: Qt scrolls only as far as needed, so
    // a row reached from above appears at the bottom edge and one reached from below at the top.
    // Selecting just the last row at the repaint would therefore not be enough.
    const struct {
        const char* name;
        std::vector<int> selections;
    } cases[] = {
        {"two passes down the list",
         [&] {
             std::vector<int> rows = pass;
             rows.insert(rows.end(), pass.begin(), pass.end());
             return rows;
         }()},
        {"up the list", {39, 30, 29, 28, 27, 3, 2}},
        {"here and there", {30, 2, 17, -1, 25, 24, 26, 39, 38, 0, 12}},
        {"nothing selected at the end", {10, 20, 30, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Form> forms[2];
        ListBox* lists[2];
        QListWidget* views[2];
        for (int i = 0; i < 2; ++i) {
            forms[i] =
                platform.createForm(i == 0 ? "frmEnabled" : "frmDisabled", FormStyle::kSizable);
            forms[i]->setClientSize(3000, 2000);
            // Without the focus, which makes a row current when it comes back on enabling.
            lists[i] = forms[i]->addListBox("lstTargetFiles", 0, Rect{0, 0, 2000, 1200}, -1);
            for (int row = 0; row < 40; ++row) lists[i]->addItem("/t/" + std::to_string(row));
            views[i] = static_cast<QListWidget*>(qtForm(*forms[i]).widgetOf(lists[i]));
            forms[i]->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(views[i]->window()));
        }
        forms[1]->setEnabled(false);
        for (int row : c.selections) {
            // Selected in both lists without a yield, so the view of the disabled form can fall
            // behind by the whole sequence.
            for (ListBox* list : lists) list->setSelectedIndex(row);
        }
        const int selected = c.selections.back();
        // The list itself knows its selection at once; only the view may lag.
        EXPECT_EQ(lists[1]->selectedIndex(), selected);
        // In the last case selected is -1, which is also what currentRow() gives when no row is
        // current, so one comparison serves all cases.
        EXPECT_TRUE(YieldUntil(platform, [&] { return views[1]->currentRow() == selected; }))
            << "not shown at the repaint";

        forms[1]->setEnabled(true);
        // Enabling must not move the current row, which the view already showed while disabled.
        EXPECT_EQ(views[1]->currentRow(), views[0]->currentRow());
        const auto selectedRows = [](QListWidget* view) {
            std::vector<int> rows;
            for (QListWidgetItem* item : view->selectedItems()) rows.push_back(view->row(item));
            return rows;
        };
        EXPECT_EQ(selectedRows(views[1]), selectedRows(views[0]));
        // Were there nothing to scroll, both positions would be 0 and the comparison below would
        // prove nothing.
        EXPECT_GT(views[0]->verticalScrollBar()->maximum(), 0) << "the list must scroll";
        EXPECT_EQ(views[1]->verticalScrollBar()->value(), views[0]->verticalScrollBar()->value());
    }
}

TEST_F(QtControlsTest, OneLineTextBoxKeepsTextAndCaret) {
    TextBox* box = form->addTextBox("txtIntervalTime", -1, Rect{1800, 480, 855, 270}, false, 5);
    box->setText("15");
    box->setCaretPosition(1);
    EXPECT_EQ(box->text(), "15");
    EXPECT_EQ(box->caretPosition(), 1);
    // Typed at caret 1, between the 1 and the 5, which gives "105"; the caret set by the program
    // is thus the one the user types at.
    QTest::keyClicks(qtForm(*form).widgetOf(box), "0");
    EXPECT_EQ(box->text(), "105");
}

// --- Placement ---

TEST_F(QtControlsTest, ControlsStandAtTheirTwipsInTheClientAreaBelowTheMenuBar) {
    form->addMenu("mnuFile", "ﾌｧｲﾙ");
    // The client size leaves out the menu bar, so the client area checked below keeps its full
    // height although a menu is there.
    form->setClientSize(7440, 6285);
    Button* button =
        form->addButton("cmdForcedExecute", -1, Rect{4800, 0, 1095, 375}, "強制実行", 11);
    ListBox* list = form->addListBox("lstTargetFiles", 0, Rect{3600, 4080, 3735, 2040}, 8);
    QtForm& qt = qtForm(*form);
    const double dpiX = QGuiApplication::primaryScreen()->logicalDotsPerInchX();
    const double dpiY = QGuiApplication::primaryScreen()->logicalDotsPerInchY();
    // Each edge and each length is converted by itself. At 96 dpi a pixel is 15 twips, so the
    // button's 4800, 0, 1095, 375 become 320, 0, 73, 25.
    const auto pixels = [&](const Rect& r) {
        return QRect(TwipsToPixels(r.left, dpiX), TwipsToPixels(r.top, dpiY),
                     TwipsToPixels(r.width, dpiX), TwipsToPixels(r.height, dpiY));
    };

    EXPECT_EQ(qt.widgetOf(button)->geometry(), pixels(button->rect()));
    EXPECT_EQ(qt.widgetOf(list)->geometry(), pixels(list->rect()));
    // The index given to addListBox is part of the widget's name.
    EXPECT_EQ(qt.widgetOf(list)->objectName(), "lstTargetFiles(0)");
    const int menuHeight = qt.menuBar()->height();
    EXPECT_GT(menuHeight, 0);
    EXPECT_EQ(qt.clientArea()->geometry(),
              QRect(0, menuHeight, TwipsToPixels(7440, dpiX), TwipsToPixels(6285, dpiY)));
    // The button's top is 0 in the client area, so in the window it stands exactly one menu bar
    // lower.
    EXPECT_EQ(qt.widgetOf(button)->mapTo(qt.window(), QPoint(0, 0)),
              QPoint(TwipsToPixels(4800, dpiX), menuHeight));

    // Resizing moves nothing.
    form->show();
    qt.window()->resize(qt.window()->width() + 200, qt.window()->height() + 100);
    EXPECT_EQ(qt.widgetOf(button)->geometry(), pixels(button->rect()));

    // The window's place reads back as set (to the pixel).
    form->move(1500, 3000);
    // The twips in one pixel, rounded up: 1440 / 96 is 15, plus 1 gives 16.
    const int twipsPerPixel = static_cast<int>(kTwipsPerInch / dpiX) + 1;
    EXPECT_NEAR(form->left(), 1500, twipsPerPixel);
    EXPECT_NEAR(form->top(), 3000, twipsPerPixel);
    // At 96 dpi the 200 pixels added above are 3000 twips, so the least is 7440 + 3000 - 15 =
    // 10425, where 15 allows for rounding. It is a lower bound because a window frame may add to
    // the width.
    EXPECT_GE(form->outerWidth(), 7440 + 200 * kTwipsPerInch / static_cast<int>(dpiX) - 15);
}

TEST_F(QtControlsTest, FormStylesGiveTheirFrames) {
    auto dialog = platform.createForm("frmSetting", FormStyle::kFixedDialog);
    dialog->setClientSize(6675, 5565);
    dialog->addMenu("mnuFile", "ﾌｧｲﾙ");
    QWidget* fixed = qtForm(*dialog).window();
    // Equal minimum and maximum sizes are what keeps the user from resizing the dialog.
    EXPECT_EQ(fixed->minimumSize(), fixed->maximumSize());
    EXPECT_FALSE(fixed->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(fixed->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(fixed->windowType(), Qt::Dialog);
    // The menu bar added after the size was set takes nothing from the client area.
    EXPECT_EQ(qtForm(*dialog).clientArea()->height(), TwipsToPixelsY(5565));

    QWidget* sizable = qtForm(*form).window();
    EXPECT_TRUE(sizable->windowFlags().testFlag(Qt::WindowMinMaxButtonsHint));
    EXPECT_NE(sizable->minimumSize(), sizable->maximumSize());

    dialog->setCaption("");
    // The caption reads back empty although the window's title is a space, so the caption must not
    // be read from the window.
    EXPECT_EQ(dialog->caption(), "");
    EXPECT_EQ(fixed->windowTitle(), " ") << "an empty title would show the program's name";
    form->setCaption("Quorvel 1.0.0 - /data[*]");
    // Qt takes [*] in a window title as the place of its modified mark; in a caption it is
    // ordinary text and must read back whole.
    EXPECT_EQ(form->caption(), "Quorvel 1.0.0 - /data[*]");
}

// --- Fixed dialog, modal showing, close requests ---

TEST_F(QtControlsTest, EnterAndEscLeaveTheFixedDialogAlone) {
    auto dialog = platform.createForm("frmSetting", FormStyle::kFixedDialog);
    dialog->setClientSize(6675, 5565);
    int okClicks = 0;
    Button* ok = dialog->addButton("cmdForm", 0, Rect{480, 4800, 1575, 615}, "OK", 1);
    ok->setClickHandler([&] { ++okClicks; });
    QWidget* okWidget = qtForm(*dialog).widgetOf(ok);

    // Another form's timer keeps ticking while the dialog is shown modally.
    int otherTicks = 0;
    // It belongs to the main form, so its ticks show that a modal dialog does not hold up the rest
    // of the program.
    form->addTimer("Timer1", 10)->setTickHandler([&] { ++otherTicks; });

    bool scriptRan = false;
    // Runs inside showModal(), which does not return until the dialog is closed.
    QTimer::singleShot(0, [&] {
        QTest::keyClick(okWidget, Qt::Key_Escape);
        // Esc is also sent to the window itself, where a Qt dialog would take it as a rejection
        // and close.
        QTest::keyClick(qtForm(*dialog).window(), Qt::Key_Escape);
        QTest::keyClick(okWidget, Qt::Key_Return);
        QTest::keyClick(okWidget, Qt::Key_Enter);
        EXPECT_TRUE(dialog->isOpen());
        EXPECT_TRUE(qtForm(*dialog).window()->isVisible());
        EXPECT_EQ(okClicks, 0);
        // Without this the zero above would prove little, as keys that never arrived would leave
        // it at zero too.
        QTest::keyClick(okWidget, Qt::Key_Space);  // the keys do reach the button
        EXPECT_EQ(okClicks, 1);
        YieldUntil(platform, [&] { return otherTicks >= 3; });
        scriptRan = true;
        dialog->close();
    });
    dialog->showModal();

    // Guards against a showModal() that returned early, in which case the checks in the script
    // would never have run.
    EXPECT_TRUE(scriptRan);
    EXPECT_FALSE(dialog->isOpen());
    EXPECT_FALSE(qtForm(*dialog).window()->isVisible());
    EXPECT_GE(otherTicks, 3);
}

TEST_F(QtControlsTest, CloseBoxAsksTheHandlerAndADisabledFormIgnoresIt) {
    form->show();
    QWidget* window = qtForm(*form).window();

    window->close();  // what the close box does
    EXPECT_FALSE(form->isOpen()) << "without a handler the form closes";

    // A closed form can be shown again; this also gives the next part an open window to start
    // from.
    form->show();
    int requests = 0;
    form->setCloseRequestHandler([&] { ++requests; });
    window->close();
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(form->isOpen()) << "the handler did not close it";
    EXPECT_TRUE(window->isVisible());

    form->setEnabled(false);
    // Neither the handler nor the closing that is the default without one may happen while the
    // form is disabled.
    window->close();
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(form->isOpen());
}

TEST_F(QtControlsTest, ModalShowingEndsWhenTheCloseBoxHandlerCloses) {
    auto dialog = platform.createForm("frmSetting", FormStyle::kFixedDialog);
    dialog->setClientSize(3000, 2000);
    // close() is called here while the window is still handling its close request. It must end the
    // modal showing even so, or showModal() would not return.
    dialog->setCloseRequestHandler([&] { dialog->close(); });
    QTimer::singleShot(0, [&] { qtForm(*dialog).window()->close(); });
    dialog->showModal();
    EXPECT_FALSE(dialog->isOpen());
}

TEST_F(QtControlsTest, EnablingAFormGivesTheFocusBackToTheControlThatHadIt) {
    Button* first = form->addButton("cmdFirst", -1, Rect{0, 0, 1000, 400}, "1", 0);
    Button* second = form->addButton("cmdSecond", -1, Rect{0, 600, 1000, 400}, "2", 1);
    TextBox* text = form->addTextBox("txtState", -1, Rect{0, 1200, 3000, 2000}, true, 2);
    form->show();
    // Qt takes the focus away from a widget that becomes disabled, so the form has to remember
    // which control had it. Three different controls show that it is not simply the first one that
    // gets it back.
    for (Control* control : std::vector<Control*>{second, text, first}) {
        form->setFocus(control);
        QWidget* widget = qtForm(*form).widgetOf(control);
        // The window's own focus widget is asked, which is known even when the window is not the
        // active one.
        ASSERT_EQ(qtForm(*form).window()->focusWidget(), widget);
        form->setEnabled(false);
        form->setEnabled(true);
        EXPECT_EQ(qtForm(*form).window()->focusWidget(), widget) << control->name();
    }
    // Enabling a form that was never disabled moves nothing.
    form->setFocus(second);
    // The last round gave the focus back to first. Enabling a form that is already enabled must
    // not do that again and take the focus from second.
    form->setEnabled(true);
    EXPECT_EQ(qtForm(*form).window()->focusWidget(), qtForm(*form).widgetOf(second));
}

TEST_F(QtControlsTest, AMinimizedModalDialogComesBackAtOnce) {
    // The window below a modal dialog takes no input; minimized, the dialog would leave the
    // program unreachable where there is no taskbar.
    auto dialog = platform.createForm("frmSetting", FormStyle::kFixedDialog);
    dialog->setClientSize(3000, 2000);
    form->show();
    QWidget* window = qtForm(*dialog).window();
    bool cameBack = false;
    QTimer::singleShot(0, [&] {
        window->showMinimized();
        // Yielding lets the dialog restore itself; the result is kept and checked once showModal()
        // has returned.
        cameBack = YieldUntil(platform, [&] { return !window->isMinimized(); });
        // Closed whether or not it came back, so that a failure is reported below and does not
        // leave showModal() waiting.
        dialog->close();
    });
    dialog->showModal();
    EXPECT_TRUE(cameBack);
    EXPECT_FALSE(dialog->isOpen());
}

TEST_F(QtControlsTest, MinimizedStateIsKeptBeforeAndAfterShowing) {
    form->setMinimized(true);
    EXPECT_TRUE(form->isMinimized());
    // Showing must not bring the window back to its normal size: the state set while it was hidden
    // still holds.
    form->show();
    EXPECT_TRUE(form->isMinimized());
    form->setMinimized(false);
    EXPECT_FALSE(form->isMinimized());
}

// --- Menus ---

TEST_F(QtControlsTest, MenuWithoutItemsRaisesItsOwnClick) {
    Menu* setting = form->addMenu("mnuSetting", "設定");
    int clicks = 0;
    setting->setClickHandler([&] { ++clicks; });
    // The action that stands in the menu bar; triggering it does what a click on the title does.
    QAction* title = qtForm(*form).menu("mnuSetting")->titleAction();
    // Without items the title carries no QMenu, so there is nothing to open and the trigger
    // becomes the menu's own Click.
    EXPECT_EQ(title->menu(), nullptr);
    EXPECT_EQ(title->text(), "設定");
    title->trigger();
    EXPECT_EQ(clicks, 1);
}

TEST_F(QtControlsTest, MenuItemsRunFromTheMenuBarAndHide) {
    Menu* file = form->addMenu("mnuFile", "ﾌｧｲﾙ");
    Menu* help = form->addMenu("mnuHelp", "ﾍﾙﾌﾟ");
    MenuItem* quit = file->addItem("mnuFileItem", 99, "終了");
    // A caption of "-" makes the item a separator, whatever its index.
    MenuItem* separator = file->addItem("mnuFileItem", 90, "-");
    help->addItem("mnuHelpItem", 1, "ﾊﾞｰｼﾞｮﾝ情報");
    int quits = 0;
    quit->setClickHandler([&] { ++quits; });

    QtForm& qt = qtForm(*form);
    // Adding the first item gives the title its QMenu, unlike the menu without items above.
    ASSERT_NE(qt.menu("mnuFile")->titleAction()->menu(), nullptr);
    // The titles stay in the order they were added.
    const QList<QAction*> titles = qt.menuBar()->actions();
    ASSERT_EQ(titles.size(), 2);
    EXPECT_EQ(titles[0]->text(), "ﾌｧｲﾙ");
    EXPECT_EQ(titles[1]->text(), "ﾍﾙﾌﾟ");

    EXPECT_TRUE(separator->isSeparator());
    quit->setVisible(false);
    EXPECT_FALSE(quit->isVisible());
    quit->setVisible(true);
    // Triggered after hiding and showing again, so the handler must have survived both.
    static_cast<QtMenuItem*>(quit)->action()->trigger();
    EXPECT_EQ(quits, 1);
}

TEST_F(QtControlsTest, PopupReturnsAfterTheChosenItemRanOrAfterDismissal) {
    Menu* file = form->addMenu("mnuFile", "ﾌｧｲﾙ");
    MenuItem* add = file->addItem("mnuFileItem", 0, "ｿｰｽDBの追加");
    MenuItem* hidden = file->addItem("mnuFileItem", 10, "ﾀｰｹﾞｯﾄDBの追加");
    MenuItem* remove = file->addItem("mnuFileItem", 1, "ｿｰｽDBの削除");
    hidden->setVisible(false);
    // Starts as true, so the check below also fails if the handler never ran.
    bool popupOpenWhenRun = true;
    int removes = 0;
    int adds = 0;
    add->setClickHandler([&] { ++adds; });
    remove->setClickHandler([&] {
        ++removes;
        // The popup must be gone by the time the handler runs, or a dialog opened from there would
        // appear while the menu still holds the input.
        popupOpenWhenRun = QApplication::activePopupWidget() != nullptr;
    });
    form->show();

    QStringList offered;
    // popup() blocks until the menu closes, so the choice is queued first and made from within it.
    QTimer::singleShot(0, [&] {
        auto* shown = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(shown, nullptr);
        for (QAction* action : shown->actions()) {
            if (action->isVisible()) offered << action->text();
        }
        // Return runs the active entry, so the wanted one is made active first.
        shown->setActiveAction(static_cast<QtMenuItem*>(remove)->action());
        QTest::keyClick(shown, Qt::Key_Return);
    });
    file->popup();
    EXPECT_EQ(removes, 1) << "popup returned after the handler";
    EXPECT_FALSE(popupOpenWhenRun);
    // The hidden item is not offered, and the others keep the order they were added in.
    EXPECT_EQ(offered, (QStringList{"ｿｰｽDBの追加", "ｿｰｽDBの削除"}));

    QTimer::singleShot(0, [&] {
        // Esc dismisses the menu with nothing chosen. popup() must return all the same, with both
        // counts unchanged.
        if (auto* shown = QApplication::activePopupWidget()) QTest::keyClick(shown, Qt::Key_Escape);
    });
    file->popup();
    EXPECT_EQ(removes, 1);
    EXPECT_EQ(adds, 0);
}

TEST_F(QtControlsTest, DestroyedControlsLeaveTheForm) {
    ListBox* list = form->addListBox("lstTargetFiles", 1, Rect{0, 0, 1000, 1000}, 9);
    // A QPointer turns null when its widget is deleted, so it can still be asked after the control
    // is gone.
    QPointer<QWidget> widget = qtForm(*form).widgetOf(list);
    form->destroyControl(list);
    // From here on list serves only as a key to look up; it must not be dereferenced.
    EXPECT_EQ(qtForm(*form).widgetOf(list), nullptr);
    // The widget may outlive this call for a while, as a deferred delete, but then it must be out
    // of sight.
    EXPECT_TRUE(widget.isNull() || widget->isHidden());
    // Deferred deletes wait for an event loop, and none runs here, so they are delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(widget.isNull());
}

}  // namespace
}  // namespace quorvel::qt
