#include "platform/qt/QtControls.h"

#include <QCursor>
#include <QMouseEvent>
#include <QPalette>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>

namespace quorvel::qt {

// --- LaggingView ---

namespace {

// The views that lag behind their controls, on the one thread of the user interface.
std::vector<const LaggingView*>& Lagging() {
    static std::vector<const LaggingView*> lagging;
    return lagging;
}

void Forget(const LaggingView* view) {
    std::vector<const LaggingView*>& lagging = Lagging();
    lagging.erase(std::remove(lagging.begin(), lagging.end(), view), lagging.end());
}

}  // namespace

LaggingView::~LaggingView() {
    if (lagging_) Forget(this);
}

void LaggingView::CatchUpAll() {
    std::vector<const LaggingView*>& lagging = Lagging();
    // Each catches up and leaves the list; catching up adds no view to it.
    while (!lagging.empty()) lagging.back()->catchUp();
}

void LaggingView::lagBehind(QWidget* widget) {
    if (lagging_) return;
    lagging_ = true;
    Lagging().push_back(this);
    widget->update();
}

void LaggingView::catchUp() const {
    if (!lagging_) return;
    lagging_ = false;
    Forget(this);
    applyHeldBack();
}

// --- QtLabel ---

QtLabel::QtLabel(std::string name, int index, Rect rect, QLabel* widget)
    : WidgetControl(std::move(name), index, rect, widget) {
    widget->setTextFormat(Qt::PlainText);
    widget->setWordWrap(false);
    setAlignment(Alignment::kLeft);
}

void QtLabel::setCaption(const std::string& caption) {
    caption_ = caption;
    widget()->setText(ShownText(ToQString(caption)));
}

void QtLabel::setAlignment(Alignment alignment) {
    const Qt::Alignment horizontal =
        alignment == Alignment::kCenter ? Qt::AlignHCenter : Qt::AlignLeft;
    widget()->setAlignment(horizontal | Qt::AlignTop);
}

void QtLabel::setTextColor(unsigned rgb) {
    QPalette palette = widget()->palette();
    palette.setColor(QPalette::Active, QPalette::WindowText, QColor::fromRgb(rgb & 0xFFFFFFu));
    palette.setColor(QPalette::Inactive, QPalette::WindowText, QColor::fromRgb(rgb & 0xFFFFFFu));
    widget()->setPalette(palette);
}

// --- QtButton ---

QtButton::QtButton(std::string name, int index, Rect rect, QPushButton* widget)
    : WidgetControl(std::move(name), index, rect, widget) {
    // Enter must press no button: none is a default button, in a dialog or elsewhere.
    widget->setAutoDefault(false);
    widget->setDefault(false);
    connect(&QPushButton::clicked, [this] {
        Handler click = click_;
        if (click) click();
    });
}

void QtButton::setCaption(const std::string& caption) {
    caption_ = caption;
    widget()->setText(ToQString(caption));
}

// --- QtTextBox ---

QtTextBox::QtTextBox(std::string name, int index, Rect rect, QPlainTextEdit* widget)
    : WidgetControl(std::move(name), index, rect, widget) {
    widget->setLineWrapMode(QPlainTextEdit::NoWrap);
    widget->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    widget->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    widget->setReadOnly(false);
    widget->setTabChangesFocus(true);
    connect(&QPlainTextEdit::textChanged, [this] { takeUserEdit(); });
}

void QtTextBox::setText(const std::string& text) {
    // A text that only grows at its end (the status area gains a line) is appended, so that a
    // long text is not laid out anew for every line. A kept text ending in CR is shown in full,
    // since an LF that follows would join it into one line break.
    const bool appends = text.size() > text_.size() && !text_.empty() &&
                         static_cast<unsigned char>(text_.back()) < 0x80 && text_.back() != '\r' &&
                         text.compare(0, text_.size(), text_) == 0;
    if (appends) {
        // The kept text ends in ASCII, so the rest begins a character of its own.
        const QString added = ToQString(text.substr(text_.size()));
        const QString shownAdded = ShownText(added);
        exact_ += added;
        shown_ += shownAdded;
        text_ = text;
        if (MayLag(widget())) {
            (heldCaret_ ? heldTail_ : heldAppend_) += shownAdded;
            lagBehind(widget());
        } else {
            catchUp();
            appendToWidget(shownAdded);
        }
        return;
    }
    catchUp();
    exact_ = ToQString(text);
    shown_ = ShownText(exact_);
    text_ = text;
    updating_ = true;
    widget()->setPlainText(shown_);
    updating_ = false;
}

void QtTextBox::appendToWidget(const QString& added) const {
    QPlainTextEdit* edit = widget();
    QTextDocument* document = edit->document();
    // Text the program sets is not undone by the user's Ctrl+Z, whether it replaced the text or
    // was added to it: the undo history ends where the program changed the text.
    document->setUndoRedoEnabled(false);
    updating_ = true;
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(added);
    updating_ = false;
    document->setUndoRedoEnabled(true);
}

void QtTextBox::setCaretPosition(int position) {
    // The end of the text is where the status area puts the caret after every line: found
    // without going through the text.
    const int shown = position >= exact_.size() ? static_cast<int>(shown_.size())
                                                : ShownPosition(exact_, position);
    if (!MayLag(widget())) {
        catchUp();
        placeCaretInWidget(shown);
        return;
    }
    if (heldCaret_) {
        // Caret at the end, lines added, caret at the new end: the widget ends the same when the
        // lines come first and the caret goes to the end once.
        const qsizetype endBeforeTail = shown_.size() - heldTail_.size();
        if (!heldTail_.isEmpty() && *heldCaret_ >= endBeforeTail && shown >= shown_.size()) {
            heldAppend_ += heldTail_;
            heldTail_.clear();
            heldCaret_ = shown;
            return;
        }
        catchUp();
    }
    heldCaret_ = shown;
    lagBehind(widget());
}

void QtTextBox::placeCaretInWidget(int shownPosition) const {
    QPlainTextEdit* edit = widget();
    QTextCursor cursor = edit->textCursor();
    const int last = edit->document()->characterCount() - 1;
    cursor.setPosition(std::clamp(shownPosition, 0, std::max(last, 0)));
    edit->setTextCursor(cursor);
    edit->ensureCursorVisible();
}

int QtTextBox::caretPosition() const {
    catchUp();
    return ExactPosition(exact_, widget()->textCursor().position());
}

void QtTextBox::setVisible(bool visible) {
    // Scrolling depends on whether the widget is shown: what was held back is done first.
    if (visible != isVisible()) catchUp();
    WidgetControl::setVisible(visible);
}

void QtTextBox::applyHeldBack() const {
    if (!heldAppend_.isEmpty()) appendToWidget(heldAppend_);
    if (heldCaret_) placeCaretInWidget(*heldCaret_);
    if (!heldTail_.isEmpty()) appendToWidget(heldTail_);
    heldAppend_.clear();
    heldCaret_.reset();
    heldTail_.clear();
}

void QtTextBox::takeUserEdit() {
    // A lagging widget (its window takes no input) holds an older text: a change signalled then
    // is one of layout or format.
    if (updating_ || lags()) return;
    QString shown = widget()->toPlainText();
    if (shown == shown_) return;  // a change of layout or format, not of the text
    shown_ = std::move(shown);
    exact_ = ExactTextFromShown(shown_);
    text_ = ToStdString(exact_);
}

// --- QtLineBox ---

QtLineBox::QtLineBox(std::string name, int index, Rect rect, QLineEdit* widget)
    : WidgetControl(std::move(name), index, rect, widget) {
    connect(&QLineEdit::textChanged, [this](const QString& text) {
        if (!updating_) text_ = ToStdString(text);
    });
}

void QtLineBox::setText(const std::string& text) {
    updating_ = true;
    widget()->setText(ToQString(text));
    updating_ = false;
    text_ = text;
}

void QtLineBox::setCaretPosition(int position) {
    QLineEdit* edit = widget();
    edit->setCursorPosition(std::clamp<int>(position, 0, edit->text().size()));
}

// --- ListWidget ---

namespace {

int ButtonNumber(Qt::MouseButton button) {
    switch (button) {
        case Qt::RightButton:
            return kRightButton;
        case Qt::MiddleButton:
            return 4;
        default:
            return kLeftButton;
    }
}

}  // namespace

void ListWidget::mousePressEvent(QMouseEvent* event) {
    std::function<void(int)> handler = onMouseDown;
    if (event->button() == Qt::RightButton) {
        event->accept();
        if (handler) handler(kRightButton);
        return;
    }
    if (handler) handler(ButtonNumber(event->button()));
    QListWidget::mousePressEvent(event);
}

void ListWidget::mouseDoubleClickEvent(QMouseEvent* event) {
    // The second press of a double click is a press like the first.
    mousePressEvent(event);
}

void ListWidget::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::RightButton) {
        event->accept();
        return;
    }
    QListWidget::mouseMoveEvent(event);
}

void ListWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    QListWidget::mouseReleaseEvent(event);
}

// --- QtListBox ---

namespace {

// Each item keeps the exact bytes of its text beside the text it shows: a path that is not valid
// UTF-8 shows with replacement characters but reads back as it was given.
constexpr int kExactTextRole = Qt::UserRole + 1;

void SetItemText(QListWidgetItem* item, const std::string& text) {
    item->setText(ToQString(text));
    item->setData(kExactTextRole, QByteArray(text.data(), static_cast<qsizetype>(text.size())));
}

QListWidgetItem* NewItem(const std::string& text) {
    auto* item = new QListWidgetItem();
    SetItemText(item, text);
    return item;
}

}  // namespace

QtListBox::QtListBox(std::string name, int index, Rect rect, ListWidget* widget)
    : WidgetControl(std::move(name), index, rect, widget) {
    widget->setSelectionMode(QAbstractItemView::SingleSelection);
    widget->setEditTriggers(QAbstractItemView::NoEditTriggers);
    widget->setDragEnabled(false);
    widget->onMouseDown = [this](int button) {
        std::function<void(int)> handler = mouseDown_;
        if (handler) handler(button);
    };
    connect(&QListWidget::itemSelectionChanged, [this] { takeUserSelection(); });
}

QtListBox::~QtListBox() {
    if (widget()) widget()->onMouseDown = nullptr;
}

void QtListBox::addItem(const std::string& text) {
    // Scrolling depends on the items: what was held back is done before they change.
    catchUp();
    const QSignalBlocker blocker(widget());
    widget()->addItem(NewItem(text));
    showSelection(false);
}

void QtListBox::insertItem(int index, const std::string& text) {
    if (index < 0 || index > count()) return;
    catchUp();
    const QSignalBlocker blocker(widget());
    widget()->insertItem(index, NewItem(text));
    if (selected_ >= index) ++selected_;
    showSelection(false);
}

void QtListBox::removeItem(int index) {
    if (index < 0 || index >= count()) return;
    catchUp();
    const QSignalBlocker blocker(widget());
    delete widget()->takeItem(index);
    if (selected_ == index) {
        selected_ = -1;
    } else if (selected_ > index) {
        --selected_;
    }
    showSelection(false);
}

void QtListBox::clear() {
    catchUp();
    const QSignalBlocker blocker(widget());
    widget()->clear();
    selected_ = -1;
    showSelection(false);
}

std::string QtListBox::item(int index) const {
    if (index < 0 || index >= count()) return {};
    const QByteArray exact = widget()->item(index)->data(kExactTextRole).toByteArray();
    return std::string(exact.constData(), static_cast<std::size_t>(exact.size()));
}

void QtListBox::setItem(int index, const std::string& text) {
    if (index < 0 || index >= count()) return;
    catchUp();
    const QSignalBlocker blocker(widget());
    SetItemText(widget()->item(index), text);
}

void QtListBox::setSelectedIndex(int index) {
    if (index < -1 || index >= count() || index == selected_) return;
    selected_ = index;
    if (MayLag(widget())) {
        if (selected_ >= 0) {
            const std::size_t held = heldScrolls_.size();
            const auto goesOn = [&] {
                if (held < 2) return false;
                const int before = heldScrolls_[held - 2];
                const int last = heldScrolls_[held - 1];
                return (before < last && last < selected_) || (before > last && last > selected_);
            };
            if (held > 0 && heldScrolls_.back() == selected_) {
                // Scrolled to already.
            } else if (goesOn()) {
                heldScrolls_.back() = selected_;
            } else {
                heldScrolls_.push_back(selected_);
            }
        }
        lagBehind(widget());
    } else {
        catchUp();
        const QSignalBlocker blocker(widget());
        showSelection(true);
    }
    raiseClick();
}

void QtListBox::setVisible(bool visible) {
    // Scrolling depends on whether the view is shown: what was held back is done first.
    if (visible != isVisible()) catchUp();
    WidgetControl::setVisible(visible);
}

void QtListBox::applyHeldBack() const {
    ListWidget* list = widget();
    const QSignalBlocker blocker(list);
    for (int row : heldScrolls_) list->scrollTo(list->model()->index(row, 0));
    heldScrolls_.clear();
    showSelection(false);
}

void QtListBox::showSelection(bool scrollToIt) const {
    ListWidget* list = widget();
    QItemSelectionModel* model = list->selectionModel();
    if (selected_ < 0) {
        model->clearSelection();
        model->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
        return;
    }
    const QModelIndex index = list->model()->index(selected_, 0);
    model->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    if (scrollToIt) list->scrollTo(index);
}

void QtListBox::takeUserSelection() {
    // A lagging view (its window takes no input) shows an older selection: not the user's.
    if (lags()) return;
    const QModelIndexList rows = widget()->selectionModel()->selectedRows();
    if (rows.size() != 1) {
        // The user cannot take the selection away (a Ctrl+click, a click below the items):
        // show the kept selection again.
        const QSignalBlocker blocker(widget());
        showSelection(false);
        return;
    }
    const int row = rows.front().row();
    if (row == selected_) return;
    selected_ = row;
    raiseClick();
}

void QtListBox::raiseClick() {
    Handler click = click_;
    if (click) click();
}

// --- QtTimer ---

QtTimer::QtTimer(std::string name, int intervalMs, QObject* parent)
    : name_(std::move(name)),
      intervalMs_(intervalMs),
      timer_(new QTimer(parent)),
      followUp_(new QTimer(parent)) {
    // Precise, so that timers started in order keep ticking in that order.
    timer_->setTimerType(Qt::PreciseTimer);
    // The follow-up too: a coarse one strays some milliseconds from the regular time, either
    // way, and the scheduler's tick then comes before the banner's, or the banner's inside it.
    followUp_->setTimerType(Qt::PreciseTimer);
    followUp_->setSingleShot(true);
    followUp_->setInterval(0);
    connections_.push_back(QObject::connect(timer_.data(), &QTimer::timeout, [this] { onDue(); }));
    connections_.push_back(
        QObject::connect(followUp_.data(), &QTimer::timeout, [this] { onDue(); }));
    restart();
}

QtTimer::~QtTimer() {
    *alive_ = false;
    for (const auto& connection : connections_) QObject::disconnect(connection);
    for (QTimer* timer : {timer_.data(), followUp_.data()}) {
        if (!timer) continue;
        timer->stop();
        timer->deleteLater();
    }
}

void QtTimer::setIntervalMs(int milliseconds) {
    intervalMs_ = milliseconds;
    restart();
}

void QtTimer::setEnabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    restart();
}

void QtTimer::restart() {
    followUp_->stop();
    sinceDue_.start();
    phase_.start();
    // An interval of 0 (or less) stops the timer while it stays enabled.
    if (enabled_ && intervalMs_ > 0) {
        timer_->start(intervalMs_);
    } else {
        timer_->stop();
    }
}

void QtTimer::onDue() {
    if (!enabled_ || intervalMs_ <= 0 || running_) return;
    runTick();
}

void QtTimer::runTick() {
    followUp_->stop();
    // After a realigning single shot, the regular ticks go on from this one.
    if (!timer_->isActive()) timer_->start(intervalMs_);
    sinceDue_.start();
    running_ = true;
    const std::shared_ptr<bool> alive = alive_;
    Handler tick = tick_;
    if (tick) tick();
    if (!*alive) return;
    running_ = false;
    // Ticks that fell due while the handler ran are dropped, not queued: the next tick comes at
    // the timer's next regular time. (Qt itself would deliver one at once.)
    if (enabled_ && intervalMs_ > 0 && sinceDue_.elapsed() >= intervalMs_) {
        // The regular times are counted from the start, so that timers started in order stay
        // in order: the wait is rounded down to the millisecond, never past the regular time.
        const qint64 interval = qint64{intervalMs_} * 1000000;
        const qint64 intoInterval = phase_.nsecsElapsed() % interval;
        const int wait = static_cast<int>((interval - intoInterval) / 1000000);
        timer_->stop();
        followUp_->start(wait);
    }
}

// --- QtMenuItem ---

QtMenuItem::QtMenuItem(const QtMenu& menu, std::string name, int index, std::string caption,
                       QAction* action)
    : menu_(menu),
      name_(std::move(name)),
      index_(index),
      caption_(std::move(caption)),
      action_(action) {
    connection_ = QObject::connect(action, &QAction::triggered, [this] {
        // A pop-up's choice runs once the pop-up has closed (QtMenu::popup).
        if (!menu_.inPopup()) runClick();
    });
}

QtMenuItem::~QtMenuItem() {
    QObject::disconnect(connection_);
    if (action_) action_->deleteLater();
}

void QtMenuItem::runClick() {
    Handler click = click_;
    if (click) click();
}

// --- QtMenu ---

QtMenu::QtMenu(std::string name, std::string caption, QMenuBar* menuBar)
    : name_(std::move(name)), caption_(std::move(caption)), menuBar_(menuBar) {
    plainTitle_ = menuBar->addAction(ToQString(caption_));
    titleConnection_ = QObject::connect(plainTitle_.data(), &QAction::triggered, [this] {
        Handler click = click_;
        if (click) click();
    });
}

QtMenu::~QtMenu() {
    QObject::disconnect(titleConnection_);
    items_.clear();
    if (plainTitle_) {
        if (menuBar_) menuBar_->removeAction(plainTitle_);
        plainTitle_->deleteLater();
    }
    if (menu_) {
        if (menuBar_) menuBar_->removeAction(menu_->menuAction());
        menu_->deleteLater();
    }
}

QAction* QtMenu::titleAction() const { return menu_ ? menu_->menuAction() : plainTitle_.data(); }

MenuItem* QtMenu::addItem(const std::string& name, int index, const std::string& caption) {
    if (!menu_) {
        // The first item: the title becomes a drop-down menu in the same place.
        menu_ = new QMenu(ToQString(caption_), menuBar_);
        if (menuBar_) {
            menuBar_->insertAction(plainTitle_, menu_->menuAction());
            menuBar_->removeAction(plainTitle_);
        }
        QObject::disconnect(titleConnection_);
        plainTitle_->deleteLater();
        plainTitle_ = nullptr;
    }
    QAction* action = caption == "-" ? menu_->addSeparator() : menu_->addAction(ToQString(caption));
    items_.push_back(std::make_unique<QtMenuItem>(*this, name, index, caption, action));
    return items_.back().get();
}

void QtMenu::popup() {
    if (!menu_ || inPopup_) return;
    inPopup_ = true;
    QAction* chosen = menu_->exec(QCursor::pos());
    inPopup_ = false;
    if (!chosen) return;
    for (const auto& item : items_) {
        if (item->action() == chosen) {
            item->runClick();
            return;
        }
    }
}

}  // namespace quorvel::qt
