// SIGTERM, SIGINT and SIGHUP end the window program promptly and cleanly: running work is cancelled and
// leaves nothing, and the program ends through its own loop with status 128 + the signal's number
// (a program that did not handle them would die of the signal instead).
#include <varq/varq.h>
#include "signals.h"
#include "spawn.h"
#include "test_files.h"
#include "window.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// True once process `pid` catches `sig` (its handler is installed), as /proc shows it.
bool catches(pid_t pid, int sig) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    return false;
}

}  // namespace

class signal_test : public QObject {
    Q_OBJECT

    fs::path old_cwd, dir;

private slots:
    void init() {
        old_cwd = fs::current_path();
        char tmpl[] = "/tmp/varq-signal-XXXXXX";
        QVERIFY(::mkdtemp(tmpl) != nullptr);
        dir = tmpl;
        fs::current_path(dir);
    }

    void cleanup() {
        fs::current_path(old_cwd);
        fs::remove_all(dir);
    }

    // A signal while a large file is being encrypted cancels the work through the window's own cancel
    // path: nothing is written, and the loop ends with 128 + SIGTERM.
    void signal_during_work_cancels_it_and_ends_the_loop() {
        varq::key_file_names keys = varq::generate_key_files();
        { std::ofstream("big.bin"); }
        fs::resize_file("big.bin", 1ull << 30);  // sparse: quick to make, long to encrypt
        std::vector<std::string> printed;
        varq::window_options options;
        options.end_program = [] { QCoreApplication::exit(0); };
        options.print = [&](std::string_view line) { printed.emplace_back(line); };
        options.progress_delay_ms = 0;  // the progress dialog, and with it the event loop, runs at once
        std::unique_ptr<QWidget> window = varq::build_main_window(std::move(options));
        varq::end_on_signals(window.get());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        window->findChild<QLineEdit*>("public_key")->setText(QString::fromStdString(keys.pub_filename));
        window->findChild<QLineEdit*>("file_to_encrypt")->setText("big.bin");
        const std::vector<std::string> before = varq::test::list_dir(".");

        QTimer::singleShot(0, window.get(), [&] {
            // Raised from inside the work, the first time it lets the event loop run.
            QTimer::singleShot(0, [] { ::raise(SIGTERM); });
            QTest::mouseClick(window->findChild<QPushButton*>("encrypt_button"), Qt::LeftButton);
        });
        const int status = QApplication::exec();

        QCOMPARE(status, 128 + SIGTERM);
        QCOMPARE(window->findChild<QLabel*>("status_line")->accessibleDescription(),
                 QString("Encryption cancelled; nothing was written."));
        QCOMPARE(printed, std::vector<std::string>{"Encryption failed: cancelled"});
        QCOMPARE(varq::test::list_dir("."), before);
    }

    // The built program, idle, ends through its loop on each of the three signals.
    void program_ends_on_each_signal() {
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            // The pipe closes when the child has become the program (until then it is a copy of this
            // process and would answer the signal with this process's handler).
            int exec_done[2];
            QVERIFY(::pipe2(exec_done, O_CLOEXEC) == 0);
            const pid_t pid = varq::test::spawn_program(VARQ_BINARY, {"varq"}, {});
            QVERIFY(pid >= 0);
            ::close(exec_done[1]);
            char byte;
            while (::read(exec_done[0], &byte, 1) < 0 && errno == EINTR) {}
            ::close(exec_done[0]);
            // Wait (with a generous bound) until the program has installed its handlers.
            for (int i = 0; i < 3000 && !catches(pid, sig); ++i) QTest::qSleep(10);
            QVERIFY2(catches(pid, sig), "the program never handled the signal");
            ::kill(pid, sig);
            int status = 0;
            pid_t ended = 0;
            for (int i = 0; i < 3000 && (ended = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) QTest::qSleep(10);
            if (ended == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                QFAIL("the program did not end");
            }
            QVERIFY2(WIFEXITED(status), "the program died of the signal instead of ending its loop");
            QCOMPARE(WEXITSTATUS(status), 128 + sig);
        }
        QCOMPARE(varq::test::list_dir("."), std::vector<std::string>{});
    }
};

QTEST_MAIN(signal_test)
#include "signal_test.moc"
