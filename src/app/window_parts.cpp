#include "app/window_parts.h"

#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <thread>

#include "app/ui_text.h"
#include "workflow/progress_text.h"

namespace kestrabel {

WorkerThread::WorkerThread(std::shared_ptr<WorkerChannel> channel, WorkerSetup setup)
    : thread_([channel, setup = std::move(setup)] {
          WorkerContext context{
              [channel](const std::string& text) { channel->events.put(LogEvent{text}); },
              channel->stop, channel->events,
              [channel](const Progress& progress) {
                  channel->events.put(ProgressEvent{progress});
              }};
          run_worker(channel->commands, context, setup.actions, setup.start, setup.wording);
          channel->events.put(EndedEvent{});
      }) {}

WorkerThread::~WorkerThread() {
    // One of the two calls must happen, since destroying a std::thread that is still joinable
    // terminates the program. A join after "ended" is short: posting that event is the thread's
    // last step.
    if (ended_)
        thread_.join();
    else
        thread_.detach();
}

CloseProtocol::CloseProtocol(std::function<void()> end)
    : end_(std::move(end)), timers_(std::make_unique<QObject>()) {}

void CloseProtocol::request(WorkerChannel& channel, bool worker_ended, bool browser_open,
                            const std::function<void(const std::string&)>& log) {
    // With no worker left to wait for, or at a second request, the window ends right now instead
    // of waiting for the timer.
    if (requested_ || worker_ended) return finish();
    requested_ = true;
    if (browser_open) log("Closing the browser…");
    channel.commands.put(WorkerCommand{"quit", {}, {}, nullptr, nullptr});
    // The timer captures this, so it hangs on timers_: when the protocol is destroyed first, Qt
    // drops the call.
    QTimer::singleShot(CLOSE_LIMIT, timers_.get(), [this] { finish(); });
}

void CloseProtocol::worker_ended() {
    // Not from inside the window's event handling, which goes on after this.
    if (requested_) QTimer::singleShot(0, timers_.get(), [this] { finish(); });
}

void CloseProtocol::finish() {
    // The time limit, the worker's end and a second request can each arrive here; only the first
    // runs end_.
    if (finished_) return;
    finished_ = true;
    end_();
}

WorkerClient::WorkerClient(Window window)
    : window_(std::move(window)),
      channel_(std::make_shared<WorkerChannel>()),
      protocol_([this] { end(); }) {
    filter_ =
        std::make_unique<CloseFilter>([this] { return window_gone_; }, [this] { window_.close(); });
    window_.root->installEventFilter(filter_.get());
    pump_ = new QTimer(window_.root);
    pump_->setInterval(100);
    QObject::connect(pump_, &QTimer::timeout,
                     [this] { guarded("the event pump", [this] { poll(); }); });
    pump_->start();
}

WorkerClient::~WorkerClient() {
    pump_->stop();
    window_.root->removeEventFilter(filter_.get());
    channel_->stop.set();
    channel_->commands.put(WorkerCommand{"quit", {}, {}, nullptr, nullptr});
}  // the worker's thread is joined or let go after this

void WorkerClient::start(WorkerSetup setup) {
    thread_ = std::make_unique<WorkerThread>(channel_, std::move(setup));
}

void WorkerClient::log(const std::string& text) {
    channel_->events.put(LogEvent{text});
}

void WorkerClient::post(WorkerCommand command) {
    channel_->stop.clear();
    channel_->commands.put(std::move(command));
}

void WorkerClient::pause() {
    channel_->stop.set();
}

void WorkerClient::close(bool browser_open) {
    protocol_.request(*channel_, ended_, browser_open,
                      [this](const std::string& text) { log(text); });
}

void WorkerClient::poll() {
    while (std::optional<UiEvent> event = channel_->events.try_get())
        guarded(event_name(*event), [&] { handle(*event); });
}

void WorkerClient::handle(UiEvent& event) {
    if (std::holds_alternative<EndedEvent>(event)) {
        ended_ = true;
        if (thread_) thread_->ended();
        protocol_.worker_ended();
    }
    window_.handle(event);
}

void WorkerClient::end() {
    window_gone_ = true;
    window_.end();
}

void on_click(QPushButton* button, std::function<void()> action) {
    QObject::connect(button, &QPushButton::clicked, [button, action = std::move(action)] {
        // The button's text is read at each click, so an error names the label shown at that
        // moment. The temporary string lives until guarded returns.
        guarded(button->text().toStdString().c_str(), action);
    });
}

CloseFilter::CloseFilter(std::function<bool()> closing, std::function<void()> close)
    : closing_(std::move(closing)), close_(std::move(close)) {}

bool CloseFilter::eventFilter(QObject*, QEvent* event) {
    // Returning false lets the event go on to the window, which then closes.
    if (event->type() != QEvent::Close || closing_()) return false;
    guarded("the close request", close_);
    // Granted at once: this very event closes the window (Qt ignores a nested close).
    if (closing_()) return false;
    // The handler has not granted the close yet, so the window stays open; returning true keeps
    // the event from reaching it.
    event->ignore();
    return true;
}

void Stack::add_widget(QWidget* widget, int above, int below) {
    // The gap between two controls is the lower space of the first plus the upper space of the
    // second: 12 below and 8 above give one spacing of 20. The space below the last control is
    // held in pending_ and never laid out.
    layout_->addSpacing(pending_ + above);
    // Wrapped labels need the row's width to wrap at; everything else keeps its own size.
    auto* label = qobject_cast<QLabel*>(widget);
    layout_->addWidget(widget, 0, label && label->wordWrap() ? Qt::Alignment() : Qt::AlignLeft);
    pending_ = below;
}

QHBoxLayout* Stack::add_row(int above, int below) {
    layout_->addSpacing(pending_ + above);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    layout_->addLayout(row);
    pending_ = below;
    return row;
}

void Stack::add_stretching(QWidget* widget, int above, int below) {
    layout_->addSpacing(pending_ + above);
    layout_->addWidget(widget, 1);
    pending_ = below;
}

void Stack::add_full_width(QWidget* widget, int above, int below) {
    layout_->addSpacing(pending_ + above);
    layout_->addWidget(widget);
    pending_ = below;
}

namespace {

ProgressRow progress_widgets() {
    ProgressRow row;
    row.bar = new QProgressBar;
    row.bar->setTextVisible(false);
    row.line = new QLabel;
    row.line->setTextFormat(Qt::PlainText);
    // A long folder or file name must not widen the window: the line takes the room left.
    row.line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row.bar->setRange(0, 1);
    row.bar->setValue(0);
    return row;
}

}  // namespace

ProgressRow add_progress_row(Stack& stack, int above, int below) {
    ProgressRow row = progress_widgets();
    QHBoxLayout* layout = stack.add_row(above, below);
    row.bar->setFixedWidth(220);
    layout->addWidget(row.bar);
    layout->addWidget(row.line, 1);
    return row;
}

ProgressRow add_wide_progress_row(Stack& stack, int above, int below) {
    ProgressRow row = progress_widgets();
    stack.add_full_width(row.bar, above, 0);
    stack.add_full_width(row.line, 4, below);
    return row;
}

void show_busy(ProgressRow& row) {
    row.bar->setRange(0, 0);  // an empty range animates as "busy"
    row.line->clear();
    row.line->setToolTip({});
    row.last.reset();
}

void show_progress(ProgressRow& row, const Progress& progress) {
    row.last = progress;
    if (progress.phase == "scan" || progress.total <= 0) {
        row.bar->setRange(0, 0);
    } else {
        // QProgressBar counts in int: an account of billions of items is not expected.
        row.bar->setRange(0, int(progress.total));
        row.bar->setValue(int(std::min(progress.done, progress.total)));
    }
    const QString whole = q(status_line(progress));
    row.line->setToolTip(whole);
    // Only the name gives way to a narrow window: the counts and the time left stay.
    Progress counts = progress;
    counts.current.clear();
    const QString head = q(status_line(counts));
    const QFontMetrics metrics = row.line->fontMetrics();
    const int room = row.line->width() - metrics.horizontalAdvance(head + " · ");
    if (progress.current.empty() || room < metrics.horizontalAdvance("M…M")) {
        row.line->setText(head);
    } else {
        row.line->setText(head + " · " +
                          metrics.elidedText(q(progress.current), Qt::ElideMiddle, room));
    }
}

void show_at_rest(ProgressRow& row, Ending ending) {
    // A bar that filled stays full; a busy one stops.
    if (row.bar->maximum() == 0) {
        row.bar->setRange(0, 1);
        row.bar->setValue(0);
    }
    // A command that reported nothing (a saved inventory, an open) leaves the line empty.
    if (!row.last) return;
    const QString line = q(ended_line(*row.last, ending));
    row.line->setText(line);
    row.line->setToolTip(line);
}

namespace {

constexpr int FEWEST_LOG_LINES = 3;

// The log's height for a number of lines, its frame and margins included.
int log_height(const QPlainTextEdit* log, int lines) {
    // The document margin and the frame each count twice, for top and bottom. With margin 4, frame
    // 1 and a line spacing of 16, three lines need 48 + 8 + 2 = 58 pixels.
    const int margins = int(2 * log->document()->documentMargin()) + 2 * log->frameWidth();
    return QFontMetrics(log->font()).lineSpacing() * lines + margins;
}

}  // namespace

WindowSizes window_sizes(QWidget* root, QPlainTextEdit* log, const GivenSizes& given) {
    // The status line may have taken its share of the log's fewest lines already.
    log->setMinimumHeight(std::max(log->minimumHeight(), log_height(log, FEWEST_LOG_LINES)));
    QLayout* layout = root->layout();
    layout->activate();
    WindowSizes sizes;
    const int narrowest = std::max(given.min_width, layout->totalMinimumSize().width());
    // Wrapped lines need the most height at the narrowest width.
    sizes.least = QSize(narrowest, layout->totalMinimumHeightForWidth(narrowest));
    sizes.minimum = sizes.least.expandedTo(QSize(given.min_width, given.min_height));
    const int width = std::max(given.width, narrowest);
    const int showing_lines = layout->totalMinimumHeightForWidth(width) +
                              log_height(log, given.log_lines) - log->minimumHeight();
    sizes.first = QSize(width, std::max(given.height, showing_lines)).expandedTo(sizes.minimum);
    return sizes;
}

void fit_window(QWidget* root, const WindowSizes& sizes) {
    QSize minimum = sizes.minimum;
    QSize first = sizes.first;
    if (const QScreen* screen = root->screen()) {
        // The title bar is not part of the window's own height.
        const QRect screen_room = screen->availableGeometry();
        const QSize room(screen_room.width(), screen_room.height() - 40);
        minimum = minimum.boundedTo(room).expandedTo(sizes.least);
        first = first.boundedTo(room).expandedTo(minimum);
    }
    root->setMinimumSize(minimum);
    root->resize(first);
}

void fit_status(QLabel* status, QPlainTextEdit* log) {
    const int line = status->fontMetrics().lineSpacing();
    // Before the window shows, the label is as wide as it wraps.
    const int width = status->isVisible() ? status->width() : status->maximumWidth();
    // Measured free of the height given last time, which the label's measure respects.
    status->setMinimumHeight(0);
    status->setMaximumHeight(QWIDGETSIZE_MAX);
    const int wanted = status->heightForWidth(width);
    // Rounded: the label's height for one line may exceed the line spacing by a pixel or two.
    const int lines = std::clamp((wanted + line / 2) / line, 1, STATUS_LINES);
    status->setFixedHeight(line * lines);
    // Together they always take the same height, so the window's minimum stays what it was.
    log->setMinimumHeight(log_height(log, FEWEST_LOG_LINES) + line * (STATUS_LINES - lines));
}

void refresh_minimum(QWidget* root) {
    QLayout* layout = root->layout();
    layout->invalidate();
    root->setMinimumHeight(layout->totalMinimumHeightForWidth(root->minimumWidth()));
}

QFont log_font() {
    QFont font;
    font.setFamilies({"Consolas", "Noto Sans Mono", "DejaVu Sans Mono"});
    font.setStyleHint(QFont::Monospace);
    font.setPointSize(10);
    return font;
}

void append_log(QPlainTextEdit* output, const QString& text) {
    output->setReadOnly(false);
    // Moving the cursor also drops a selection the user made; otherwise the insertion would
    // replace the selected text or land where the user last clicked.
    output->moveCursor(QTextCursor::End);
    output->insertPlainText(text + "\n");
    output->verticalScrollBar()->setValue(output->verticalScrollBar()->maximum());
    output->setReadOnly(true);
}

}  // namespace kestrabel
