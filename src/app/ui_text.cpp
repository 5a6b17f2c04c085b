/*
 * Builds the fonts and labels that the windows share; wrapped_label starts from plain_label, so
 * text given to either one is shown literally and never parsed as markup.
 */
#include "app/ui_text.h"

#include <QLabel>

namespace kestrabel {

QFont ui_font(int points, bool bold) {
    QFont font;
    font.setFamilies({"Segoe UI", "Noto Sans"});
    font.setPointSize(points);
    font.setBold(bold);
    return font;
}

QLabel* plain_label(const QString& text) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* wrapped_label(const QString& text, int width) {
    auto* label = plain_label(text);
    label->setWordWrap(true);
    label->setMaximumWidth(width);
    return label;
}

}  // namespace kestrabel
