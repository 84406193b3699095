// Forms and controls: what the tool's logic needs of a windowing system.
//
// The logic builds each window itself, control by control, at places and sizes given in twips
// (1440 to the inch), and attaches its event handlers. The platform (Qt, or the simulated twin
// used by tests) draws the controls and forwards events to the handlers. A Form owns its controls;
// the pointers that the add and create calls return stay valid until the control is destroyed or
// the form is. All calls are made on the user-interface thread.
//
// Handlers yield to the event queue, so other handlers run inside them; a timer's tick is never
// re-entered, and a modal form runs its own loop inside whatever handler opened it. How the main
// window's two timers, its run and its dialog live with that is told in docs/architecture.md
// ("Timers, yields and modal windows").
//
// The list box follows these rules on every platform, whatever the toolkit does natively:
// - a change of the selected item, by the user or by the program, raises the Click handler;
// - adding, inserting, removing, replacing and clearing items never raise it;
// - an item inserted before the selected item leaves that item selected, one place further down;
// - removing the selected item leaves no item selected; clearing leaves none selected;
// - a right-button press raises the mouse-down handler and does not change the selection.
// - an index outside the list changes nothing and raises nothing: item() gives an empty text;
//   insertItem outside 0..count, removeItem and setItem outside 0..count-1, and
//   setSelectedIndex outside -1..count-1 do nothing. Code that reads a list anew after a yield
//   may thus meet a shorter list without harm.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quorvel {

// A place and size in twips.
struct Rect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};

struct Font {
    std::string family;  // UTF-8; the platform substitutes a font that can show it
    int points = 9;
    bool bold = false;
    int charset = 128;  // the Japanese character set
    bool operator==(const Font&) const = default;
};

enum class Alignment { kLeft, kCenter };

// Mouse buttons as the mouse-down handlers receive them.
inline constexpr int kLeftButton = 1;
inline constexpr int kRightButton = 2;

using Handler = std::function<void()>;

class Control {
public:
    virtual ~Control() = default;

    virtual const std::string& name() const = 0;
    // Index within a control array, or -1 for a control that is not in one.
    virtual int index() const = 0;
    virtual Rect rect() const = 0;

    virtual void setVisible(bool visible) = 0;
    virtual bool isVisible() const = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual bool isEnabled() const = 0;
    virtual void setFont(const Font& font) = 0;
};

class Label : public Control {
public:
    virtual void setCaption(const std::string& caption) = 0;
    virtual std::string caption() const = 0;
    virtual void setAlignment(Alignment alignment) = 0;
    // Text colour as 0xRRGGBB.
    virtual void setTextColor(unsigned rgb) = 0;
};

class Button : public Control {
public:
    virtual void setCaption(const std::string& caption) = 0;
    virtual std::string caption() const = 0;
    virtual void setClickHandler(Handler handler) = 0;
};

// A multi-line text box with both scroll bars and no wrapping. It holds its text exactly, CrLf
// line ends included, whatever the toolkit keeps.
class TextBox : public Control {
public:
    virtual void setText(const std::string& text) = 0;
    virtual std::string text() const = 0;
    // The caret as a position in UTF-16 code units from the start of the text.
    virtual void setCaretPosition(int position) = 0;
    virtual int caretPosition() const = 0;
};

class ListBox : public Control {
public:
    virtual void addItem(const std::string& text) = 0;
    // Inserts at index (0..count); see the rules at the top of this file.
    virtual void insertItem(int index, const std::string& text) = 0;
    virtual void removeItem(int index) = 0;
    virtual void clear() = 0;
    virtual std::string item(int index) const = 0;
    virtual void setItem(int index, const std::string& text) = 0;
    virtual int count() const = 0;
    // -1 for no selection.
    virtual int selectedIndex() const = 0;
    // Selects index (-1 for none); raises Click when the selection changes.
    virtual void setSelectedIndex(int index) = 0;

    virtual void setClickHandler(Handler handler) = 0;
    // Mouse button press: the button (kLeftButton, kRightButton, ...).
    virtual void setMouseDownHandler(std::function<void(int button)> handler) = 0;
};

// A repeating timer. Its tick handler is never entered again while it runs; ticks that fall due
// meanwhile are dropped, not queued, and the next tick comes at the timer's next regular time.
// Timers due at the same moment tick in the order in which they were started. Disabling a timer
// stops further ticks; enabling it starts a fresh interval.
class Timer {
public:
    virtual ~Timer() = default;
    virtual const std::string& name() const = 0;
    virtual void setIntervalMs(int milliseconds) = 0;
    virtual int intervalMs() const = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual bool isEnabled() const = 0;
    virtual void setTickHandler(Handler handler) = 0;
};

class MenuItem {
public:
    virtual ~MenuItem() = default;
    virtual const std::string& name() const = 0;
    virtual int index() const = 0;
    virtual std::string caption() const = 0;
    virtual bool isSeparator() const = 0;
    virtual void setVisible(bool visible) = 0;
    virtual bool isVisible() const = 0;
    virtual void setClickHandler(Handler handler) = 0;
};

// A menu of the form's menu bar. A menu without items raises its own Click when chosen.
class Menu {
public:
    virtual ~Menu() = default;
    virtual const std::string& name() const = 0;
    virtual std::string caption() const = 0;
    // Adds an item; the caption "-" makes a separator.
    virtual MenuItem* addItem(const std::string& name, int index, const std::string& caption) = 0;
    virtual void setClickHandler(Handler handler) = 0;
    // Shows the menu's visible items at the mouse pointer. Returns after the chosen item's
    // Click handler has run, or after the menu was dismissed.
    virtual void popup() = 0;
};

enum class FormStyle {
    kSizable,      // sizable frame with minimize and maximize buttons
    kFixedDialog,  // fixed border, no minimize or maximize, not in the taskbar
};

class Form {
public:
    virtual ~Form() = default;

    virtual const std::string& name() const = 0;
    virtual void setCaption(const std::string& caption) = 0;
    virtual std::string caption() const = 0;
    // The client area in twips.
    virtual void setClientSize(int width, int height) = 0;
    virtual void setFont(const Font& font) = 0;
    // Sets the window's icon from the tool's own icon.
    virtual void setIconFromResources() = 0;

    // Outer size and position in twips, frame included.
    virtual int outerWidth() const = 0;
    virtual int outerHeight() const = 0;
    virtual int left() const = 0;
    virtual int top() const = 0;
    virtual void move(int left, int top) = 0;
    // The window system has told a new outer size of the shown form: under a window manager the
    // frame around the client area becomes known only once the window has been framed, after it
    // was first shown. Not raised by setClientSize().
    virtual void setOuterSizeChangedHandler(Handler handler) = 0;

    virtual void setMinimized(bool minimized) = 0;
    virtual bool isMinimized() const = 0;
    // A disabled form takes no input: no click, key or close request reaches its handlers.
    // Enabled again, it gives the focus back to the control that had it.
    virtual void setEnabled(bool enabled) = 0;
    virtual bool isEnabled() const = 0;

    // Shows the form without waiting.
    virtual void show() = 0;
    // Shows the form modally: returns when it has closed. Meanwhile the other forms take no
    // input, but every timer keeps running.
    virtual void showModal() = 0;
    // Closes (hides) the form; a modal showing returns. Raises no close-request handler.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // The user asks to close the form (its close box, the window manager). Without a handler
    // the form closes; with one, the handler decides (and calls close() itself if it wants).
    virtual void setCloseRequestHandler(Handler handler) = 0;
    // Sets the keyboard focus to the control.
    virtual void setFocus(Control* control) = 0;

    // Controls. tabIndex orders the keyboard focus; -1 takes no focus. index is the element
    // number within a control array, or -1.
    virtual Label* addLabel(const std::string& name, int index, const Rect& rect,
                            const std::string& caption) = 0;
    virtual Button* addButton(const std::string& name, int index, const Rect& rect,
                              const std::string& caption, int tabIndex) = 0;
    virtual TextBox* addTextBox(const std::string& name, int index, const Rect& rect,
                                bool multiLine, int tabIndex) = 0;
    virtual ListBox* addListBox(const std::string& name, int index, const Rect& rect,
                                int tabIndex) = 0;
    virtual Timer* addTimer(const std::string& name, int intervalMs) = 0;
    virtual Menu* addMenu(const std::string& name, const std::string& caption) = 0;
    // Destroys a control made by one of the add calls. The pointer is invalid afterwards.
    virtual void destroyControl(Control* control) = 0;
};

}  // namespace quorvel
