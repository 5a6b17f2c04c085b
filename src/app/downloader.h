#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "app/dialogs.h"
#include "app/window_parts.h"
#include "workflow/downloader_actions.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;

// The older single-phase window: one destination, a scan of the folder the browser shows,
// and the regular downloads of that scan. Started as a program of its own.

namespace kestrabel {

namespace downloader {

inline constexpr const char* TITLE = "Dornicle — Skip errors";
inline constexpr const char* SUBTITLE =
    "Download editable files through Adobe’s own Download action.";
inline constexpr const char* INSTRUCTIONS =
    "1. Open Adobe and sign in in the new Edge window.\n"
    "2. Open Your files or the folder you want; scan it.\n"
    "3. Test 5 files, then download the rest. Keep Edge open.";
inline constexpr const char* SETTINGS_NAME = "settings.json";
inline constexpr const char* FOOTER =
    "Existing files are preserved. Unsupported exports are listed in "
    ".adobe-backup/unsupported.csv.";

// HERE followed by "Downloads".
std::filesystem::path default_destination(const std::filesystem::path& here);

// The destination saved in HERE's settings.json; the default when the file cannot be read,
// holds no JSON object or no non-empty "destination".
std::string saved_destination(const std::filesystem::path& here);

class App {
public:
    App(QWidget* root, std::filesystem::path here, Dialogs dialogs = system_dialogs(),
        WorkerSetup worker = downloader_setup());
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    void choose();
    void log(const std::string& text);  // safe from any thread
    void submit(const std::string& command);
    void pause();
    void update_buttons();
    void poll();
    void close();

    bool busy() const { return busy_; }
    bool browser_open() const { return browser_open_; }
    bool worker_running() const { return !worker_.ended(); }
    std::filesystem::path settings_file() const { return here_ / SETTINGS_NAME; }

    struct Widgets {
        QLineEdit* destination = nullptr;
        QPushButton* browse = nullptr;
        QPushButton* open_button = nullptr;
        QPushButton* scan_button = nullptr;
        QCheckBox* recursive_box = nullptr;
        QPushButton* test_button = nullptr;
        QPushButton* all_button = nullptr;
        QPushButton* retry_button = nullptr;
        QPushButton* pause_button = nullptr;
        QLabel* status = nullptr;
        ProgressRow progress;
        QPlainTextEdit* output = nullptr;
    };
    const Widgets& widgets() const { return widgets_; }
    const WindowSizes& sizes() const { return sizes_; }

private:
    void lay_out(const std::string& destination);
    void handle(const UiEvent& event);
    void show_working();
    void at_rest(Ending ending);
    void show_status(const QString& text);
    void end_window();

    QWidget* root_;
    std::filesystem::path here_;
    Dialogs dialogs_;
    Widgets widgets_;
    WindowSizes sizes_;
    bool busy_ = false;
    bool browser_open_ = false;
    // Last: it goes first, so no event reaches a window being taken apart.
    WorkerClient worker_;
};

// "--open" among the arguments.
bool open_requested(int argc, char** argv);

// Presses the open button half a second from now, as "--open" asks.
void open_soon(App& app, QWidget* root);

}  // namespace downloader
}  // namespace kestrabel
