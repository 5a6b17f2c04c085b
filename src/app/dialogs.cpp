/*
 * Builds the set of boxes, folder picker and opener that the windows call, and turns a report file
 * into the text that opener takes. Message boxes go through one helper, which blocks until the box
 * is closed.
 */
#include "app/dialogs.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>
#include <QWidget>

#include "app/desktop.h"
#include "app/startup.h"
#include "common/paths.h"

namespace kestrabel {
namespace {

void show_box(QMessageBox::Icon icon, QWidget* owner, const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, owner);
    // Without this, Qt would guess the format and could render a path or error holding tags as
    // rich text.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace

Dialogs system_dialogs() {
    Dialogs dialogs;
    dialogs.error = [](QWidget* owner, const QString& title, const QString& text) {
        show_box(QMessageBox::Critical, owner, title, text);
    };
    dialogs.warning = [](QWidget* owner, const QString& title, const QString& text) {
        show_box(QMessageBox::Warning, owner, title, text);
    };
    dialogs.choose_folder = [](QWidget* owner, const QString& title) {
        return QFileDialog::getExistingDirectory(owner, title);
    };
    dialogs.open_external = open_with_desktop;
    return dialogs;
}

void show_start_failure(const std::string& error, const std::filesystem::path& log) {
    // A parent that is never shown, used because no window exists yet.
    QWidget hidden;
    show_box(QMessageBox::Critical, &hidden, "Quorvel could not start",
             QString::fromStdString(start_failure_text(error, log)));
}

QString report_target(const std::filesystem::path& file) {
    const QString path = QString::fromStdString(path_text(file));
    if (desktop_opens_csv_by_path() && path.endsWith(".csv", Qt::CaseInsensitive)) return path;
    return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
}

}  // namespace kestrabel
