#pragma once
#include <QObject>
#include <QSize>
#include <QString>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "workflow/session.h"
#include "workflow/worker.h"

class QFont;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QVBoxLayout;
class QWidget;

// What both windows are built from: the link to their worker thread, the close request
// routed to the controller, the top-to-bottom stack of controls and the log area.

namespace kestrabel {

// What the two threads share. The worker holds its own reference, so a worker still busy
// when the window goes never touches freed memory.
struct WorkerChannel {
    BlockingQueue<WorkerCommand> commands;
    BlockingQueue<UiEvent> events;
    StopFlag stop;
};

// The background worker thread on the channel. When the worker ends, for "quit" or after a
// start failure, it posts an EndedEvent: nothing posted later is carried out. The window
// says when it saw that (`ended`): such a thread is joined when the window goes; one still
// busy in a browser that does not close is let go, and the program's exit ends it.
class WorkerThread {
public:
    WorkerThread(std::shared_ptr<WorkerChannel> channel, WorkerSetup setup);
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    ~WorkerThread();
    void ended() { ended_ = true; }

private:
    std::thread thread_;
    bool ended_ = false;
};

// How long a closing window waits for its worker to close the browser and remove the
// browser's temporary profile, which holds the Adobe sign-in.
constexpr std::chrono::milliseconds CLOSE_LIMIT{15000};

// Closing a window that has a worker: the worker is asked to quit, which closes its
// browser, and `end` runs once the worker has ended, after CLOSE_LIMIT, or at a second
// request, whichever comes first.
class CloseProtocol {
public:
    explicit CloseProtocol(std::function<void()> end);
    // A close request the window grants. `browser_open` makes it say "Closing the browser…"
    // through `log`.
    void request(WorkerChannel& channel, bool worker_ended, bool browser_open,
                 const std::function<void(const std::string&)>& log);
    // The window saw the EndedEvent.
    void worker_ended();
    bool requested() const { return requested_; }

private:
    void finish();

    std::function<void()> end_;
    // Context of the pending timers: they go with the protocol.
    std::unique_ptr<QObject> timers_;
    bool requested_ = false;
    bool finished_ = false;
};

class CloseFilter;

// What both windows share of their worker: the channel, the worker thread, the event pump
// every 100 ms, the window manager's close request and the close protocol. The window keeps
// what its events mean; the client notes the EndedEvent before the window sees it.
class WorkerClient {
public:
    struct Window {
        QWidget* root = nullptr;
        std::function<void(UiEvent&)> handle;  // every event, in the order posted
        std::function<void()> close;           // the window manager's close request
        std::function<void()> end;             // the close is granted: the window goes
    };

    explicit WorkerClient(Window window);
    // The worker is asked to quit; it holds its own share of the channel and may outlive us.
    ~WorkerClient();
    WorkerClient(const WorkerClient&) = delete;
    WorkerClient& operator=(const WorkerClient&) = delete;

    void start(WorkerSetup setup);
    void log(const std::string& text);  // safe from any thread
    // Clears a pause asked for earlier and hands the command to the worker.
    void post(WorkerCommand command);
    void pause();
    // A close request the window grants (`browser_open`: say "Closing the browser…").
    void close(bool browser_open);
    void poll();

    bool ended() const { return ended_; }
    bool closing() const { return protocol_.requested(); }

private:
    void handle(UiEvent& event);
    void end();

    Window window_;
    std::shared_ptr<WorkerChannel> channel_;
    CloseProtocol protocol_;
    std::unique_ptr<WorkerThread> thread_;
    std::unique_ptr<CloseFilter> filter_;
    QTimer* pump_ = nullptr;
    bool window_gone_ = false;
    bool ended_ = false;
};

// An error inside a handler is written to the start-up log; the window and its event pump
// carry on.
template <typename F>
void guarded(const char* what, F&& action) {
    try {
        action();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Error while handling %s: %s\n", what, error.what());
    }
}

void on_click(QPushButton* button, std::function<void()> action);

// Qt delivers the window manager's close request as an event; this routes it to `close`
// unless the window is already `closing` for good.
class CloseFilter : public QObject {
public:
    CloseFilter(std::function<bool()> closing, std::function<void()> close);
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<bool()> closing_;
    std::function<void()> close_;
};

// Stacks widgets top to bottom with the (above, below) spacing of each.
class Stack {
public:
    explicit Stack(QVBoxLayout* layout) : layout_(layout) {}
    template <typename W>
    W* add(W* widget, int above, int below) {
        add_widget(widget, above, below);
        return widget;
    }
    // A row whose widgets stand 8 pixels apart.
    QHBoxLayout* add_row(int above, int below);
    void add_stretching(QWidget* widget, int above, int below);
    void add_full_width(QWidget* widget, int above, int below);

private:
    void add_widget(QWidget* widget, int above, int below);
    QVBoxLayout* layout_;
    int pending_ = 0;
};

// A progress bar with the status line of the step in progress beside it.
struct ProgressRow {
    QProgressBar* bar = nullptr;
    QLabel* line = nullptr;
    std::optional<Progress> last;  // the command's last report, if any
};

// Lays the row out in the stack, at rest: the bar and the line beside it.
ProgressRow add_progress_row(Stack& stack, int above, int below);
// The same with the bar across the whole width and the line under it.
ProgressRow add_wide_progress_row(Stack& stack, int above, int below);
// Busy from a command's start until its first report.
void show_busy(ProgressRow& row);
// Fills as items are done; busy while the total is unknown, as in a scan.
void show_progress(ProgressRow& row, const Progress& progress);
// When a command ends: the status line says how far the last step came and how it ended.
void show_at_rest(ProgressRow& row, Ending ending);

// The sizes a window asks for: its least width and height, its first size, and how many lines
// its log shows at that first size.
struct GivenSizes {
    int min_width = 0;
    int min_height = 0;
    int width = 0;
    int height = 0;
    int log_lines = 0;
};

// What a laid-out window needs. `least` is what its contents need: the narrowest width its rows
// allow (at least the given least width) with the height every wrapped line needs there, the log
// keeping a few lines. `minimum` is that raised to the given least size; `first` the given first
// size, raised so that the log shows its lines. Sets the log's fewest lines.
struct WindowSizes {
    QSize least;
    QSize minimum;
    QSize first;
};
WindowSizes window_sizes(QWidget* root, QPlainTextEdit* log, const GivenSizes& given);
// Applies them where the screen has room; on a smaller screen the minimum and the first size
// shrink to it, never below what the contents need.
void fit_window(QWidget* root, const WindowSizes& sizes);
// After a wrapped text changed: the minimum height becomes what every wrapped line needs at the
// minimum width again (the window grows if it must).
void refresh_minimum(QWidget* root);

// The status line shows a log line wrapped onto as many as STATUS_LINES lines (the log holds
// the whole of a longer one). The log gives up the room that the status takes, so the window
// keeps its size whatever the line's length. Call after every change of the status text.
inline constexpr int STATUS_LINES = 2;
void fit_status(QLabel* status, QPlainTextEdit* log);

// "Consolas" 10 where it exists, another monospace font otherwise.
QFont log_font();

// Appends one line to a read-only log area and scrolls to it.
void append_log(QPlainTextEdit* output, const QString& text);

}  // namespace kestrabel
