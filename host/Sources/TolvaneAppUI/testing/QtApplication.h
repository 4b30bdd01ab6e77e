#pragma once
// The one application object of a front-end test program, on Qt's offscreen
// platform, made on first use and shared by every test file.

#include <QApplication>
#include <cstdlib>

namespace tolvane::ui::testing {

inline QApplication& application() {
    static QApplication* app = [] {
        static int argc = 1;
        static char name[] = "TolvaneAppUI_tests";
        static char* argv[] = {name, nullptr};
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *app;
}

}  // namespace tolvane::ui::testing
