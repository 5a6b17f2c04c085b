#pragma once
// The windows as a person sees them, saved as pictures in the build's "pictures" folder.
#include <gtest/gtest.h>
#include <QApplication>
#include <QWidget>

#include <filesystem>

#include "common/paths.h"

namespace kestrabel::testing {

inline void save_picture(QWidget* widget, const char* name) {
    const std::filesystem::path folder =
        path_from_text(env_text("KESTRABEL_BINARY_DIR").value_or(".")) / "pictures";
    std::filesystem::create_directories(folder);
    QApplication::processEvents();
    EXPECT_TRUE(widget->grab().save(QString::fromStdString(path_text(folder / name))));
}

}  // namespace kestrabel::testing
