#pragma once
#include <QString>
#include <filesystem>
#include <functional>
#include <string>

class QWidget;

namespace kestrabel {

// The modal pieces of the windows and the desktop's opener, replaceable so tests can answer
// them and see what would have been opened.
struct Dialogs {
    std::function<void(QWidget* owner, const QString& title, const QString& text)> error;
    std::function<void(QWidget* owner, const QString& title, const QString& text)> warning;
    std::function<QString(QWidget* owner, const QString& title)> choose_folder;
    // Hands a local file, as a path or a file URI, to the desktop's default program; false
    // when no opener could be started.
    std::function<bool(const QString& target)> open_external;
};
Dialogs system_dialogs();

// What the opener gets for a report file: on Windows a CSV file's own path, so the program
// registered for spreadsheets opens it; everything else as a file URI for the web browser.
QString report_target(const std::filesystem::path& file);

// The "Quorvel could not start" box: the error and where the start-up log is.
void show_start_failure(const std::string& error, const std::filesystem::path& log);

}  // namespace kestrabel
