// varq: send files privately. Opens the main window and runs its event loop.
#include <varq/process.h>
#include "signals.h"
#include "window.h"

#include <QApplication>
#include <QWidget>

#include <cstdio>
#include <memory>
#include <utility>

int main(int argc, char** argv) {
    // Private keys and plaintext pass through this process: no core file may keep them, and the keys and
    // passphrases are kept in locked memory.
    varq::forbid_core_dumps();
    varq::start_secure_heap();
    // The program has no command-line options: Qt is given the program name only.
    int qt_argc = 1;
    char name[] = "varq";
    char* qt_argv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : name, nullptr};
    QApplication app(qt_argc, qt_argv);
    // Lets the desktop match the window to its launcher and icon (the desktop entry is named after the app id).
    QGuiApplication::setDesktopFileName(QStringLiteral(VARQ_APP_ID));
    app.setQuitOnLastWindowClosed(false);  // the window's close control ends the loop itself

    varq::window_options options;
    options.end_program = [] { QCoreApplication::exit(0); };
    std::unique_ptr<QWidget> window = varq::build_main_window(std::move(options));
    // SIGTERM, SIGINT and SIGHUP cancel running work and end the loop with 128 + the signal's number.
    varq::end_on_signals(window.get());
    window->show();
    int status = app.exec();
    window.reset();
    std::fflush(stdout);
    return status;
}
