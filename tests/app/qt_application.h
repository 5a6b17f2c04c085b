#pragma once
// One QApplication per test program, drawing offscreen unless the run says otherwise.
#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <thread>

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

// Runs the window's event pump and Qt's until the condition holds; false once `limit` passed.
template <typename Window, typename Condition>
bool pump_until(Window& window, Condition condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end;) {
        window.poll();
        QApplication::processEvents();
        if (condition()) return true;
        std::this_thread::sleep_for(step);
    }
    return false;
}

}  // namespace kestrabel::testing
