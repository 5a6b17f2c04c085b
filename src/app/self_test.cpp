#include "app/self_test.h"

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "app/backup_app.h"
#include "app/startup.h"
#include "automation/browser_runtime.h"
#include "common/atomic_file.h"
#include "common/paths.h"
#include "driver/browser.h"

namespace kestrabel {
namespace fs = std::filesystem;

namespace {

// Nothing may appear on screen: what the window would have shown is kept, and fails the
// check once control is back here (an error thrown inside Qt's event loop would not be).
Dialogs refusing_dialogs(std::shared_ptr<std::string> refused) {
    // The first message wins and later ones are dropped. The lambda holds its own shared_ptr, so
    // the string lives as long as any copy of the dialogs.
    const auto refuse = [refused](QWidget*, const QString& title, const QString& text) {
        if (refused->empty()) {
            *refused =
                "The window wanted to show \"" + title.toStdString() + "\": " + text.toStdString();
        }
    };
    Dialogs dialogs;
    dialogs.error = refuse;
    dialogs.warning = refuse;
    // An empty string is also what Qt's own folder dialog returns when the user cancels.
    dialogs.choose_folder = [refused](QWidget*, const QString& title) {
        if (refused->empty()) *refused = "The window wanted to ask for a folder.";
        return QString();
    };
    return dialogs;
}

// The QPointer turns null when Qt destroys the button, so a deleted button is reported instead of
// being read. The whole label must match: a button text of "dates && file types" equals the label
// "dates & file types".
void require_button(const QPointer<QPushButton>& button, const char* label) {
    QString text = button.isNull() ? QString() : button->text();
    text.replace("&&", "&");  // a literal "&" in a button's label
    if (button.isNull() || text != QString::fromUtf8(label)) {
        throw std::runtime_error(std::string("The main window has no live \"") + label +
                                 "\" button.");
    }
}

void print(const std::string& line) {
    std::printf("Self-test: %s\n", line.c_str());
}

}  // namespace

void check_window() {
    // Comes before the window, which takes its folder from here.
    const SettingsFolders& folders = init_settings_folders();
    QWidget root;
    root.hide();
    auto refused = std::make_shared<std::string>();
    {
        BackupApp app(&root, folders.here, refusing_dialogs(refused));
        // Runs what the constructor queued, so that a dialog requested from an event is recorded
        // before the next line looks.
        QApplication::processEvents();
        if (!refused->empty()) throw std::runtime_error(*refused);
        require_button(app.widgets().criteria_button,
                       "1   Set dates & file types (before scanning)…");
        require_button(app.widgets().summary_button, "Open scan summary");
        // Leaving the scope posts "quit" to the worker, which ends by itself.
    }
}

std::string check_browser_driver() {
    Driver driver;
    driver.mark_in_use();
    Browser browser = launch_channel(driver, "msedge", true, print);
    // Read while the browser is still connected, since it is closed before the return.
    const std::string version = std::string("Kestrabel driver ") + DRIVER_VERSION +
                                ", DevTools protocol " + browser.protocol_version() + ", " +
                                browser.version();
    Page page = browser.new_context().new_page();
    page.set_content(std::string("<!DOCTYPE html><title>Self-test</title><h1>") +
                     DRIVER_CHECK_SENTENCE + "</h1>");
    // An h1 has the heading role by default and the title has none, so exactly one element
    // matches.
    const std::string heading = page.get_by_role("heading").inner_text();
    if (heading != DRIVER_CHECK_SENTENCE) {
        throw std::runtime_error("The browser driver read \"" + heading + "\" instead of \"" +
                                 DRIVER_CHECK_SENTENCE + "\".");
    }
    // The browser goes first, because it is controlled through the driver.
    browser.close();
    driver.stop();
    return version;
}

Json self_test_report(std::size_t files_verified, const std::string& driver_version) {
    Json paths = Json::array();
    for (const auto& folder : code_folders())
        paths.push_back(path_text(folder));
    const bool packaged = is_packaged();
    Json report;
    report["ok"] = true;
    report["frozen"] = packaged;
    report["version"] = APP_VERSION;
    report["runtime_version"] = runtime_version();
    report["driver_version"] = driver_version;
    report["manifest_files_verified"] = files_verified;
    report["state_folder"] = path_text(state_folder());
    report["tls"] = tls_version();
    report["gui"] = "passed";
    report["browser_driver"] = "passed";
    // A packaged program reports the folder above its own, otherwise its own folder.
    report["runtime_prefix"] = path_text(packaged ? installation_folder() : program_folder());
    report["runtime_paths"] = paths;
    return report;
}

void self_test(const fs::path& output) {
    // Gives 0 for a program that is not packaged, and the report then carries that 0.
    const std::size_t verified = check_installation();
    print("installation verified (" + std::to_string(verified) + " files).");
    check_window();
    print("window passed.");
    const std::string driver_version = check_browser_driver();
    print("browser driver passed.");
    write_text_file(output, dump_settings(self_test_report(verified, driver_version)));
    print("report written to " + path_text(output) + ".");
}

}  // namespace kestrabel
