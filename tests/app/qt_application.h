#pragma once
// One QApplication per test program, drawing offscreen unless the run says otherwise.
#include <QApplication>
#include <cstdlib>

namespace kestrabel::testing {

inline QApplication& application() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "kestrabel_app_test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: Qt's own exit handlers expect the application to outlive them.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

}  // namespace kestrabel::testing
