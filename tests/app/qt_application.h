#pragma once
#include <QApplication>

namespace kestrabel {

// The one QApplication of a test program, made on first use.
inline QApplication& application() {
    static int argc = 1;
    static char name[] = "kestrabel_test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: Qt's own exit handlers expect the application to outlive them.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

}  // namespace kestrabel
