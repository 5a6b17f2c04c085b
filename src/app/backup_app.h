#pragma once
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/dialogs.h"
#include "app/window_parts.h"
#include "workflow/controller.h"
#include "workflow/session.h"
#include "workflow/worker.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace kestrabel {

class SelectionWindow;

// Declared ahead of the class because the constructor uses it as a default argument.
WorkerSetup default_worker_setup();

// The main window's controller: lays out the window on `root`, keeps the settings and
// talks to the one worker thread through the two queues and the stop flag.
class BackupApp {
public:
    // The window is borrowed, not owned: it must outlive this object, whose destructor still uses
    // it.
    BackupApp(QWidget* root, std::filesystem::path here, Dialogs dialogs = system_dialogs(),
              WorkerSetup worker = default_worker_setup());
    ~BackupApp();
    // Not copyable, since the timer, the button handlers and the close filter all hold this
    // object's address.
    BackupApp(const BackupApp&) = delete;
    BackupApp& operator=(const BackupApp&) = delete;

    void log(const std::string& text);  // safe from any thread
    void submit(const std::string& command);
    void pause();
    void close();
    // Called by the timer; it must run on the window's thread, because it changes widgets.
    void poll();
    void update_buttons();
    void choose(QLineEdit* field);
    void save_settings();
    void open_criteria();
    void apply_criteria(const Json& criteria);
    // Pass a null inventory to store the plan without writing reports.
    void apply_selection(const std::filesystem::path& regular, const Json& plan,
                         const Json* inventory);
    void make_reports(const std::filesystem::path& regular, const Json& inventory,
                      const Json& options = nullptr, bool reviewed = false);
    void open_report(const std::string& filename);

    // The criteria and review windows open now, oldest first.
    std::vector<SelectionWindow*> selection_windows() const;

    const ControllerState& state() const { return state_; }
    bool worker_running() const { return !worker_.ended(); }
    QWidget* window() const { return root_; }
    // Before the screen cuts the first size down.
    const WindowSizes& sizes() const { return sizes_; }
    std::filesystem::path settings_file() const;

    // Plain pointers to widgets of the window, null until lay_out has run. This struct deletes
    // none of them.
    struct Widgets {
        QPushButton* criteria_button = nullptr;
        QLabel* criteria_label = nullptr;
        QPushButton* open_button = nullptr;
        QLineEdit* regular_entry = nullptr;
        QPushButton* regular_choose = nullptr;
        QLineEdit* express_entry = nullptr;
        QPushButton* express_choose = nullptr;
        QPushButton* review_button = nullptr;
        QPushButton* refresh_button = nullptr;
        QLabel* selection_label = nullptr;
        QPushButton* summary_button = nullptr;
        QPushButton* inventory_button = nullptr;
        QPushButton* test_button = nullptr;
        QPushButton* run_button = nullptr;
        QPushButton* retry_button = nullptr;
        QPushButton* pause_button = nullptr;
        ProgressRow progress;
        QLabel* status = nullptr;
        QPlainTextEdit* output = nullptr;
    };
    const Widgets& widgets() const { return widgets_; }

private:
    void lay_out();
    void read_fields();
    void handle(UiEvent& event);
    void handle_and_update(UiEvent& event);
    void at_rest(Ending ending);
    void show_status(const QString& text);
    void handle_inventory(InventoryEvent& value);
    void set_line(QLabel* label, const QString& text);
    void report_failed(const std::exception& error);
    void end_window();

    QWidget* root_;
    std::filesystem::path here_;
    Dialogs dialogs_;
    ControllerState state_;
    Widgets widgets_;
    WindowSizes sizes_;
    // Last: it goes first, so no event reaches a controller being taken apart.
    WorkerClient worker_;
};

}  // namespace kestrabel
