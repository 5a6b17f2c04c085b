/*
 * Builds the single-phase downloader window and turns its button clicks into commands for a
 * background worker. submit checks the destination, saves it, marks the window busy and posts the
 * command; the worker's answers come back as events through handle, which updates the log, status
 * line and progress row. Two flags, busy_ and browser_open_, decide which buttons can be pressed,
 * so update_buttons has to run after a change to either. Closing during a command first asks for a
 * pause, and the window goes once the worker client calls end_window.
 */
#include "app/downloader.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstring>

#include "app/ui_text.h"
#include "app/window_parts.h"
#include "common/atomic_file.h"
#include "common/paths.h"

namespace kestrabel::downloader {
namespace fs = std::filesystem;

namespace {

constexpr int WRAP_WIDTH = 790;

// Builds the object from nothing, so the file holds just the destination afterwards; other members
// it had before are not carried over.
void write_settings(const fs::path& file, const fs::path& destination) {
    Json settings = Json::object();
    settings["destination"] = path_text(destination);
    write_text_file(file, dump_settings(settings));
}

}  // namespace

fs::path default_destination(const fs::path& here) {
    return here / "Downloads";
}

std::string saved_destination(const fs::path& here) {
    try {
        const std::string saved =
            string_member(read_json_file(here / SETTINGS_NAME), "destination");
        // An empty saved value counts as no choice: control leaves the try block and reaches the
        // default below.
        if (!saved.empty()) return saved;
    } catch (const std::exception&) {
        // Unreadable or not JSON: the window starts with the default, as on a first start.
    }
    return path_text(default_destination(here));
}

App::App(QWidget* root, fs::path here, Dialogs dialogs, WorkerSetup worker)
    : root_(root),
      here_(std::move(here)),
      dialogs_(std::move(dialogs)),
      worker_({root, [this](UiEvent& event) { handle(event); }, [this] { close(); },
               [this] { end_window(); }}) {
    // The layout comes first because the fitting calls need the status and output widgets it
    // creates. The worker starts after that, since its events write into those same widgets, and
    // the buttons are set last from the initial flags: idle, with no browser open.
    root_->setWindowTitle(TITLE);
    lay_out(saved_destination(here_));
    fit_status(widgets_.status, widgets_.output);
    sizes_ = window_sizes(root_, widgets_.output, {720, 560, 850, 650, 15});
    fit_window(root_, sizes_);
    worker_.start(std::move(worker));
    update_buttons();
}

App::~App() = default;

void App::lay_out(const std::string& destination) {
    auto* frame = new QVBoxLayout(root_);
    frame->setContentsMargins(20, 20, 20, 20);
    frame->setSpacing(0);
    Stack stack(frame);
    Widgets& w = widgets_;

    stack.add(plain_label(TITLE), 0, 0)->setFont(ui_font(20, true));
    stack.add(plain_label(SUBTITLE), 4, 14);
    stack.add(plain_label("Save files to:"), 0, 0);
    QHBoxLayout* destination_row = stack.add_row(4, 12);
    w.destination = new QLineEdit(q(destination));
    w.browse = new QPushButton("Choose folder…");
    destination_row->addWidget(w.destination, 1);
    destination_row->addWidget(w.browse);
    stack.add(plain_label(INSTRUCTIONS), 0, 12)->setAlignment(Qt::AlignLeft);

    QHBoxLayout* open_row = stack.add_row(0, 0);
    w.open_button = new QPushButton("1  Open Adobe");
    w.scan_button = new QPushButton("2  Scan current folder");
    w.recursive_box = new QCheckBox("Include subfolders");
    w.recursive_box->setChecked(true);
    // The element type is spelled out because the braces mix push buttons with a check box, and no
    // common pointer type could be deduced from them.
    for (QWidget* widget :
         std::initializer_list<QWidget*>{w.open_button, w.scan_button, w.recursive_box})
        open_row->addWidget(widget);
    open_row->addStretch(1);

    QHBoxLayout* download_row = stack.add_row(12, 12);
    w.test_button = new QPushButton("3  Test 5 files");
    w.all_button = new QPushButton("Download / Resume saved queue");
    w.retry_button = new QPushButton("Retry failed files");
    w.pause_button = new QPushButton("Pause");
    for (QWidget* widget : std::initializer_list<QWidget*>{w.test_button, w.all_button,
                                                           w.retry_button, w.pause_button})
        download_row->addWidget(widget);
    download_row->addStretch(1);

    w.status = stack.add(wrapped_label("Choose a folder, then open Adobe.", WRAP_WIDTH), 0, 6);
    w.status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    w.progress = add_wide_progress_row(stack, 0, 10);
    w.output = new QPlainTextEdit;
    w.output->setReadOnly(true);
    w.output->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    w.output->setWordWrapMode(QTextOption::WordWrap);
    w.output->setFont(log_font());
    stack.add_stretching(w.output, 0, 0);
    stack.add(wrapped_label(FOOTER, WRAP_WIDTH), 10, 0);

    // The strings are the worker's command names and go through submit unchanged, so renaming one
    // here means renaming it where the worker reads it.
    on_click(w.browse, [this] { choose(); });
    on_click(w.open_button, [this] { submit("open"); });
    on_click(w.scan_button, [this] { submit("scan"); });
    on_click(w.test_button, [this] { submit("test"); });
    on_click(w.all_button, [this] { submit("download"); });
    on_click(w.retry_button, [this] { submit("retry"); });
    on_click(w.pause_button, [this] { pause(); });
}

void App::choose() {
    const QString folder = dialogs_.choose_folder(root_, "Choose Adobe backup folder");
    // An empty answer keeps the path already in the field. A chosen folder is just shown here; it
    // reaches the settings file when submit next accepts a command.
    if (!folder.isEmpty()) widgets_.destination->setText(folder);
}

void App::log(const std::string& text) {
    worker_.log(text);
}

// Takes one command at a time: busy_ is set here, before the post, and stays set until at_rest
// clears it, so a second click in between does nothing. A relative path such as "Downloads" is
// refused before anything is saved or posted.
void App::submit(const std::string& command) {
    if (busy_ || worker_.closing()) return;
    const fs::path destination = expand_user(widgets_.destination->text().toStdString());
    if (!destination.is_absolute()) {
        dialogs_.error(root_, "Destination", "Choose a full local folder path.");
        return;
    }
    if (worker_.ended()) {
        // Nobody would answer: staying busy would leave the window without a way out.
        log("Nothing can run because the background worker has stopped. Close this window and "
            "start it again.");
        return;
    }
    // Saving comes before busy_ is set, so an exception from the write cannot leave the window
    // busy with no command running.
    write_settings(settings_file(), destination);
    busy_ = true;
    update_buttons();
    show_working();
    worker_.post(WorkerCommand{
        command, destination, {}, nullptr, nullptr, widgets_.recursive_box->isChecked()});
}

// Leaves busy_ alone: the command still runs until the worker reports its end, and only then do
// the other buttons come back.
void App::pause() {
    worker_.pause();
    show_status("Pausing after the current file finishes…");
}

void App::show_status(const QString& text) {
    widgets_.status->setText(text);
    fit_status(widgets_.status, widgets_.output);
}

// Derives the buttons from the two flags. Idle without a browser, Open is enabled and the scan and
// download buttons are not; idle with a browser, it is the other way round; busy, Pause alone
// remains. The destination field stays editable, which cannot affect a running command because
// submit posted its own copy of the path.
void App::update_buttons() {
    const Widgets& w = widgets_;
    w.browse->setEnabled(!busy_);
    w.recursive_box->setEnabled(!busy_);
    w.open_button->setEnabled(!busy_ && !browser_open_);
    for (QPushButton* button : {w.scan_button, w.test_button, w.all_button, w.retry_button})
        button->setEnabled(browser_open_ && !busy_);
    w.pause_button->setEnabled(busy_);
}

void App::poll() {
    worker_.poll();
}

// The visitor needs a handler for each event type, hence the empty one for inventories, which this
// window does not show. An opened event just stores the flag; the buttons take it up at the next
// update_buttons call, such as the one in at_rest.
void App::handle(const UiEvent& event) {
    std::visit(EventHandlers{[this](const LogEvent& line) {
                                 const QString text = q(line.text);
                                 append_log(widgets_.output, text);
                                 show_status(text);
                             },
                             [this](const ProgressEvent& report) {
                                 show_progress(widgets_.progress, report.progress);
                             },
                             [this](const OpenedEvent& opened) { browser_open_ = opened.open; },
                             [this](const DoneEvent& done) { at_rest(done.ending); },
                             // No done would come after it for a command still waiting.
                             [this](const EndedEvent&) { at_rest(Ending::Failed); },
                             [](const InventoryEvent&) {}},
               event);
}

// Ends the busy state for a finished command and for a stopped worker alike. The flag is cleared
// before update_buttons reads it, and the status line keeps the last text shown.
void App::at_rest(Ending ending) {
    busy_ = false;
    show_at_rest(widgets_.progress, ending);
    update_buttons();
}

void App::show_working() {
    show_busy(widgets_.progress);
    show_status("Working…");
}

void App::close() {
    // The first close during a command turns into a pause request and the window stays open. Once
    // at_rest has cleared busy_, closing again gets through. A worker that has ended has nothing
    // left to finish, so it is not waited for.
    if (!worker_.closing() && busy_ && !worker_.ended()) {
        pause();
        log("Pause requested. Close again after the current operation finishes.");
        return;
    }
    worker_.close(browser_open_);
}

void App::end_window() {
    root_->close();
}

bool open_requested(int argc, char** argv) {
    // Starts at 1 because argv[0] is the program's name. The match is exact, so "--open=yes" does
    // not count.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--open") == 0) return true;
    }
    return false;
}

void open_soon(App& app, QWidget* root) {
    // With root as the timer's context, Qt drops the call if root is destroyed first. The app is
    // captured by reference and not watched, so it must live as long as the event loop that fires
    // the timer.
    QTimer::singleShot(500, root, [&app] { guarded("--open", [&app] { app.submit("open"); }); });
}

}  // namespace kestrabel::downloader
