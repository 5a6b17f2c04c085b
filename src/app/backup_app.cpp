/*
 * Lays out the main window and turns button clicks and worker events into changes of one
 * ControllerState. A click that needs the worker passes through submit, which checks the command,
 * saves the settings, marks the state busy and posts it; the answers come back as UiEvents through
 * handle_and_update, which then refreshes the buttons. An arriving inventory opens a review
 * window, whose callback stores the chosen plan in apply_selection. New criteria come back through
 * apply_criteria, which drops that plan and calls for another scan. The folder paths live in the
 * two text fields and are copied into the state by read_fields before a command is judged and
 * before settings are written.
 */
#include "app/backup_app.h"

#include <QCoreApplication>
#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>

#include "app/desktop.h"
#include "app/selection_ui.h"
#include "app/ui_text.h"
#include "app/window_parts.h"
#include "common/errors.h"
#include "common/paths.h"
#include "reports/inventory_reports.h"
#include "selection/selection.h"

namespace kestrabel {
namespace fs = std::filesystem;

namespace {

constexpr int WRAP_WIDTH = 800;

QLabel* wrapped_label(const QString& text) {
    // The qualified name reaches the two-argument function. Unqualified, the lookup would stop at
    // this one-argument helper and the call would not compile.
    return kestrabel::wrapped_label(text, WRAP_WIDTH);
}

}  // namespace

WorkerSetup default_worker_setup() {
    return workflow_setup();
}

// root is borrowed, not owned, and must outlive this object, because the destructor still reads
// its children. The callbacks handed to worker_ capture this, so the controller has to stay at one
// address.
BackupApp::BackupApp(QWidget* root, fs::path here, Dialogs dialogs, WorkerSetup worker)
    : root_(root),
      here_(std::move(here)),
      dialogs_(std::move(dialogs)),
      worker_({root, [this](UiEvent& event) { handle_and_update(event); }, [this] { close(); },
               [this] { end_window(); }}) {
    root_->setWindowTitle(q(std::string("Quorvel — Kestrabel ") + APP_VERSION));
    root_->setFont(ui_font(9, false));
    // Comes before lay_out, which fills the folder fields, the criteria text and the selection
    // line from this state.
    state_ = load_controller_state(settings_file());
    lay_out();
    fit_status(widgets_.status, widgets_.output);
    sizes_ = window_sizes(root_, widgets_.output, {800, 720, 900, 850, 16});
    fit_window(root_, sizes_);
    log(std::string("Kit ") + APP_VERSION + ". Running from: " + path_text(program_folder()));
    update_buttons();
    // Started last, when the widgets, the loaded state and the first button states that the event
    // handlers work on are in place.
    worker_.start(std::move(worker));
}

// The windows are children of root_, which would delete them too, but only later, when this
// controller is already gone.
BackupApp::~BackupApp() {
    // Their callbacks point at this controller.
    for (SelectionWindow* window : selection_windows())
        delete window;
}

fs::path BackupApp::settings_file() const {
    return here_ / SETTINGS_FILE;
}

void BackupApp::lay_out() {
    auto* frame = new QVBoxLayout(root_);
    // Compact enough that the whole window fits a 1366 by 768 laptop screen, a status line of
    // two lines included.
    frame->setContentsMargins(24, 12, 24, 12);
    frame->setSpacing(0);
    Stack stack(frame);
    Widgets& w = widgets_;

    auto* heading = stack.add(plain_label("Your Adobe files, in two folders."), 0, 0);
    heading->setFont(ui_font(22, true));
    stack.add(plain_label("Regular files first. Express exports follow automatically."), 6, 10);
    // desktop_name ends in a space, so the version follows it directly: "Linux desktop " plus the
    // version needs no separator.
    stack.add(plain_label(q(std::string(desktop_name()) + APP_VERSION +
                            " · Nothing else to install: the app uses your own Chrome or Edge.")),
              0, 0);
    stack.add(plain_label("1. Set dates and file types first. Saving criteria does not scan "
                          "anything.\n2. Sign into Adobe and choose both local destination "
                          "folders.\n3. Scan, choose folders and files, then apply your selection "
                          "and start."),
              0, 10);
    // On a button "&&" shows as a single "&". Labels without a buddy widget show "&" as written,
    // which is why the label texts in this window do not double it.
    w.criteria_button =
        stack.add(new QPushButton("1   Set dates && file types (before scanning)…"), 0, 7);
    w.criteria_label = stack.add(wrapped_label(""), 0, 10);
    w.open_button = stack.add(new QPushButton("2   Open Adobe / sign in"), 0, 12);

    stack.add(plain_label("Regular files — PSD, AI, images, PDFs and other downloadable files"), 0,
              0);
    QHBoxLayout* regular_row = stack.add_row(5, 10);
    w.regular_entry = new QLineEdit(q(state_.regular));
    w.regular_choose = new QPushButton("Choose folder…");
    // Stretch 1 gives the entry the spare width of the row, while the button keeps its own. In the
    // rows that hold just buttons, addStretch(1) takes up that space instead and keeps the buttons
    // to the left.
    regular_row->addWidget(w.regular_entry, 1);
    regular_row->addWidget(w.regular_choose);

    stack.add(plain_label("Express exports — PSD where available, plus visual backups"), 0, 0);
    QHBoxLayout* express_row = stack.add_row(5, 10);
    w.express_entry = new QLineEdit(q(state_.express));
    w.express_choose = new QPushButton("Choose folder…");
    express_row->addWidget(w.express_entry, 1);
    express_row->addWidget(w.express_choose);

    QHBoxLayout* scan_row = stack.add_row(2, 7);
    w.review_button = new QPushButton("3   Scan && review folders/files…");
    w.refresh_button = new QPushButton("Rescan Your files using chosen types");
    scan_row->addWidget(w.review_button);
    scan_row->addWidget(w.refresh_button);
    scan_row->addStretch(1);
    w.selection_label = stack.add(wrapped_label(q(initial_selection_line(state_))), 0, 7);

    QHBoxLayout* reports_row = stack.add_row(0, 7);
    w.summary_button = new QPushButton("Open scan summary");
    w.inventory_button = new QPushButton("Open inventory CSV");
    reports_row->addWidget(w.summary_button);
    reports_row->addWidget(w.inventory_button);
    reports_row->addStretch(1);

    QHBoxLayout* actions_row = stack.add_row(4, 12);
    w.test_button = new QPushButton("Test 5 in each phase");
    w.run_button = new QPushButton("Start / Resume both phases");
    w.retry_button = new QPushButton("Retry logged errors");
    w.pause_button = new QPushButton("Pause");
    for (auto* button : {w.test_button, w.run_button, w.retry_button, w.pause_button}) {
        actions_row->addWidget(button);
    }
    actions_row->addStretch(1);

    w.progress = add_progress_row(stack, 0, 6);
    w.status = stack.add(wrapped_label("Choose dates and file types first. No scan starts until "
                                       "you click Scan & review."),
                         0, 10);
    w.status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    w.output = new QPlainTextEdit;
    w.output->setReadOnly(true);
    w.output->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    w.output->setFont(log_font());
    stack.add_stretching(w.output, 0, 0);
    stack.add(wrapped_label("Cloud originals stay in place. Errors are logged and skipped; "
                            "sign-in/layout issues pause.\nUse separate folders for each Adobe "
                            "account. Some Express projects cannot export to PSD."),
              6, 0);

    // Set directly and not through set_line: the constructor measures the window after the layout
    // is complete, so there is no earlier minimum to refresh yet.
    w.criteria_label->setText(q(describe_criteria(state_.criteria)));
    // The strings given to submit are the command names that gate_submit judges. Criteria, folder
    // choice, pause and reports do not pass that gate and call their methods directly.
    on_click(w.criteria_button, [this] { open_criteria(); });
    on_click(w.open_button, [this] { submit("open"); });
    on_click(w.regular_choose, [this] { choose(widgets_.regular_entry); });
    on_click(w.express_choose, [this] { choose(widgets_.express_entry); });
    on_click(w.review_button, [this] { submit("review"); });
    on_click(w.refresh_button, [this] { submit("refresh"); });
    on_click(w.test_button, [this] { submit("test"); });
    on_click(w.run_button, [this] { submit("run"); });
    on_click(w.retry_button, [this] { submit("retry"); });
    on_click(w.pause_button, [this] { pause(); });
    on_click(w.summary_button, [this] { open_report("summary.html"); });
    on_click(w.inventory_button, [this] { open_report("inventory.csv"); });
}

void BackupApp::set_line(QLabel* label, const QString& text) {
    label->setText(text);
    // A text that wraps onto more lines at the narrowest width raises the window's minimum.
    refresh_minimum(root_);
}

void BackupApp::log(const std::string& text) {
    worker_.log(text);
}

// Takes the text exactly as typed, without trimming or checking it; for a command, judging the
// folders is left to gate_submit.
void BackupApp::read_fields() {
    state_.regular = widgets_.regular_entry->text().toStdString();
    state_.express = widgets_.express_entry->text().toStdString();
}

void BackupApp::submit(const std::string& command) {
    if (worker_.closing()) return;  // the worker is quitting
    // Must come before the gate, so that it judges the folders now in the window and not those of
    // the last save.
    read_fields();
    SubmitDecision decision = gate_submit(state_, command);
    switch (decision.kind) {
        case SubmitDecision::Kind::Ignore:
            return;
        // The clicked command is dropped here, not kept for later: once the criteria are saved,
        // the user has to click again.
        case SubmitDecision::Kind::OpenCriteria:
            open_criteria();
            return;
        case SubmitDecision::Kind::ShowError:
            dialogs_.error(root_, "Backup folders", q(decision.error));
            return;
        case SubmitDecision::Kind::Post:
            break;
    }
    // Checked after the gate, so a folder error or the criteria window still appears when the
    // worker has stopped.
    if (worker_.ended()) {
        // Nobody would answer: staying busy would leave the window without a way out.
        log("Nothing can run because the background worker has stopped. Close Kestrabel and "
            "start it again.");
        return;
    }
    if (!decision.log_line.empty()) log(decision.log_line);
    // Saving comes before busy and post, so a failure returns with nothing started and the buttons
    // as they were. handle_inventory, by contrast, logs a failed save and carries on.
    try {
        save_settings();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Could not save the settings: %s\n", error.what());
        log(std::string("Could not save your settings: ") + error.what() +
            ". Nothing was started; check that the settings folder can be written.");
        return;
    }
    // Set only after every early return. Busy is cleared by a DoneEvent or an EndedEvent, and
    // neither would answer a command that was never posted, so the window would stay locked.
    state_.busy = true;
    show_busy(widgets_.progress);
    update_buttons();
    worker_.post(std::move(decision.command));
}

// Only a request: busy stays set until the worker reports the end of the command, and the buttons
// change with that event.
void BackupApp::pause() {
    worker_.pause();
    show_status("Pausing after the current operation. Resume keeps the saved inventory.");
}

void BackupApp::show_status(const QString& text) {
    widgets_.status->setText(text);
    fit_status(widgets_.status, widgets_.output);
}

// Closing during a command takes two steps. The first call finds busy set, asks for a pause and
// returns; after the DoneEvent has cleared busy, the next call reaches worker_.close. If the
// worker has ended, no answer to a pause could come, so the call goes straight through.
void BackupApp::close() {
    if (!worker_.closing() && state_.busy && !worker_.ended()) {
        pause();
        log("Pause requested. Close again when the current operation finishes.");
        return;
    }
    worker_.close(state_.opened);
}

void BackupApp::end_window() {
    root_->close();
    // Destroying the main window ends the program, also while another window is open.
    QCoreApplication::quit();
}

void BackupApp::poll() {
    worker_.poll();
}

// Event handlers just change the state and leave the buttons to this call. apply_criteria and
// apply_selection refresh them themselves, because they run from a window's callback and not from
// an event.
void BackupApp::handle_and_update(UiEvent& event) {
    guarded(event_name(event), [&] { handle(event); });
    update_buttons();
}

// std::visit needs a handler for every kind of event, so a new kind also needs a lambda here. The
// event is not const because handle_inventory moves the inventory out of it.
void BackupApp::handle(UiEvent& event) {
    std::visit(EventHandlers{[this](const LogEvent& line) {
                                 const QString text = q(line.text);
                                 show_status(text);
                                 append_log(widgets_.output, text);
                                 // The start-up log keeps the same lines, for when something needs
                                 // explaining later.
                                 std::printf("%s\n", line.text.c_str());
                             },
                             [this](const ProgressEvent& report) {
                                 show_progress(widgets_.progress, report.progress);
                             },
                             [this](const OpenedEvent& opened) { state_.opened = opened.open; },
                             [this](const DoneEvent& done) { at_rest(done.ending); },
                             // No done would come after it for a command still waiting.
                             [this](const EndedEvent&) { at_rest(Ending::Failed); },
                             [this](InventoryEvent& inventory) { handle_inventory(inventory); }},
               event);
}

void BackupApp::at_rest(Ending ending) {
    state_.busy = false;
    show_at_rest(widgets_.progress, ending);
}

void BackupApp::handle_inventory(InventoryEvent& value) {
    // Stays usable after the move below, which empties value.inventory and leaves the event's
    // other members alone.
    const fs::path& regular = value.regular;
    const bool refreshed = value.refreshed;
    state_.review_ready = true;
    // A refreshed inventory ends the earlier plan, and the settings are saved at once to match.
    // Otherwise the plan stays in force until another selection or new criteria replace it.
    if (refreshed) {
        state_.plan = nullptr;
        state_.plan_regular.reset();
        try {
            save_settings();
        } catch (const std::exception& error) {
            log(std::string("Could not save your settings: ") + error.what() + ".");
        }
    }
    set_line(widgets_.selection_label,
             "Scan complete. Next: review the selection and click Apply selection to enable Test 5 "
             "and Start. Use the Review selection button if that window is closed.");
    // The worker is done with the inventory: the window and its callback share it uncopied.
    auto data = std::make_shared<const Json>(std::move(value.inventory));
    const Json options =
        review_options(*data, value.criteria, refreshed ? Json(nullptr) : state_.saved_options);
    // Reports are written here before the user has reviewed anything; apply_selection writes them
    // again with reviewed set to true.
    make_reports(regular, *data, options);
    // The callback holds its own copy of regular, since the event is gone by the time the user
    // applies the selection, and its share of data keeps the inventory alive for the reports.
    new SelectionWindow(
        root_, data, options,
        [this, regular, data](const Json& plan) {
            guarded("Apply selection", [&] { apply_selection(regular, plan, data.get()); });
        },
        false, dialogs_);
}

void BackupApp::open_criteria() {
    if (state_.busy) return;
    // The criteria window is the same SelectionWindow laid over an inventory without files. Its
    // callback receives criteria, where the review window's receives a plan.
    auto empty = std::make_shared<const Json>(Json{
        {"snapshot", "criteria-only"}, {"files", Json::array()}, {"unsupported", Json::array()}});
    new SelectionWindow(
        root_, empty, state_.criteria,
        [this](const Json& criteria) {
            guarded("Save criteria", [&] { apply_criteria(criteria); });
        },
        true, dialogs_);
}

void BackupApp::apply_criteria(const Json& criteria) {
    state_.criteria = criteria;
    state_.saved_options = nullptr;
    state_.plan = nullptr;
    state_.plan_regular.reset();
    // The inventory reviewed so far was scanned under the old criteria; handle_inventory sets this
    // again when the next one arrives.
    state_.review_ready = false;
    set_line(widgets_.criteria_label, q(describe_criteria(state_.criteria)));
    set_line(widgets_.selection_label,
             "Criteria saved. Next, sign in and click Scan & review folders/files.");
    save_settings();
    update_buttons();
    log("Criteria saved. No scan or download has started.");
}

// The plan must contain "options", as at throws without it. The criteria are derived from those
// options, so the label, the saved criteria and the plan agree. plan_regular records the folder
// the plan was made for, while state_.regular follows the text field and may change afterwards.
void BackupApp::apply_selection(const fs::path& regular, const Json& plan, const Json* inventory) {
    state_.plan = plan;
    state_.plan_regular = regular;
    state_.saved_options = plan.at("options");
    state_.criteria = criteria_of(state_.saved_options);
    set_line(widgets_.criteria_label, q(describe_criteria(state_.criteria)));
    const PlanSummary summary = plan_summary(plan);
    set_line(widgets_.selection_label,
             q("Selected: " + std::to_string(summary.regular) + " regular files, " +
               std::to_string(summary.express) + " Express projects, " +
               std::to_string(summary.unsupported) +
               " unsupported items. Date/type/folder filters apply to both phases."));
    log("Selection applied. Start / Resume uses this exact saved selection.");
    // A null inventory skips the reports and leaves the rest of the selection applied.
    if (inventory) make_reports(regular, *inventory, state_.saved_options, true);
    save_settings();
    update_buttons();
}

// Handles just the two file system errors, so a full or unwritable disk does not stop a review or
// a selection. Other exceptions pass on to the caller.
void BackupApp::make_reports(const fs::path& regular, const Json& inventory, const Json& options,
                             bool reviewed) {
    try {
        state_.report_folder = write_reports(regular, inventory, options, reviewed);
        log("Inventory CSV and printable summary saved: " + path_text(*state_.report_folder));
    } catch (const FileSystemError& error) {
        report_failed(error);
    } catch (const fs::filesystem_error& error) {
        report_failed(error);
    }
}

void BackupApp::report_failed(const std::exception& error) {
    // Without a folder open_report returns at once, so its buttons cannot bring up the reports of
    // an earlier scan as if they were current.
    state_.report_folder.reset();
    log(std::string("Could not save inventory reports: ") + error.what() +
        ". The download queue is preserved.");
}

void BackupApp::open_report(const std::string& filename) {
    if (!state_.report_folder) return;
    // Made absolute because the folder may have been typed as a relative path, and the log line
    // below should still tell the user where the file is.
    const fs::path file = fs::absolute(*state_.report_folder / filename);
    if (!dialogs_.open_external(report_target(file)))
        log("Could not open " + filename + "; it is at " + path_text(file) + ".");
}

// Returns a separate list, so the destructor can delete the windows while walking it; doing so
// over root_->children() would change that list under the loop. Labels, buttons and the layout
// fail the cast and are passed over.
std::vector<SelectionWindow*> BackupApp::selection_windows() const {
    std::vector<SelectionWindow*> windows;
    for (QObject* child : root_->children()) {
        if (auto* window = dynamic_cast<SelectionWindow*>(child)) windows.push_back(window);
    }
    return windows;
}

// Derives everything from state_, so it has to run after each change of state that a button
// depends on.
void BackupApp::update_buttons() {
    const ButtonStates buttons = button_states(state_);
    const Widgets& w = widgets_;
    w.open_button->setEnabled(buttons.open);
    w.criteria_button->setEnabled(buttons.criteria);
    w.review_button->setEnabled(buttons.review);
    // A lone "&" would mark a keyboard mnemonic instead of showing.
    w.review_button->setText(q(buttons.review_text).replace("&", "&&"));
    w.refresh_button->setEnabled(buttons.refresh);
    for (auto* button : {w.test_button, w.run_button, w.retry_button}) {
        button->setEnabled(buttons.actions);
    }
    w.pause_button->setEnabled(buttons.pause);
    w.summary_button->setEnabled(buttons.reports);
    w.inventory_button->setEnabled(buttons.reports);
    // The list type is spelled out because line edits and buttons have different pointer types,
    // from which none could be deduced. The entries are switched together with their buttons, so a
    // folder cannot be typed while it cannot be chosen.
    for (QWidget* chooser : std::initializer_list<QWidget*>{w.regular_entry, w.regular_choose,
                                                            w.express_entry, w.express_choose}) {
        chooser->setEnabled(buttons.choosers);
    }
}

void BackupApp::choose(QLineEdit* field) {
    const QString folder = dialogs_.choose_folder(root_, "Choose local backup folder");
    // An empty answer keeps the present folder. The state is not touched here; read_fields picks
    // up the new text at the next command or save.
    if (!folder.isEmpty()) field->setText(folder);
}

// Reading the fields first means that saving criteria or a selection also stores folder edits made
// since the last save. Errors are passed on to the caller.
void BackupApp::save_settings() {
    read_fields();
    save_settings_file(settings_file(), state_);
}

}  // namespace kestrabel
