#pragma once
#include <QFont>
#include <QString>
#include <string>

class QLabel;

namespace kestrabel {

inline QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// "Segoe UI" where it exists, the desktop's own sans otherwise.
QFont ui_font(int points, bool bold);

// Remote names reach many labels: they are shown as text, never read as markup.
QLabel* plain_label(const QString& text);

// A plain label that wraps at width pixels.
QLabel* wrapped_label(const QString& text, int width);

}  // namespace kestrabel
