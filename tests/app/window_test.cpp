// The real window, driven as a user drives it: typing into the fields, clicking the buttons and
// dismissing the message boxes, under the offscreen platform.
#include "handlers.h"
#include "test_files.h"
#include "varq.h"
#include "window.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressDialog>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>
#include <QtTest>

#include <filesystem>
#include <functional>

namespace fs = std::filesystem;

namespace {

using varq::test::list_dir;
using varq::test::read_file;
using varq::test::write_file;

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

class window_test : public QObject {
    Q_OBJECT

    fs::path old_cwd;
    fs::path dir;
    std::unique_ptr<QWidget> window;
    std::vector<std::string> printed;
    QStringList events;  // "box: {text}" as each box is dismissed, "end" when the program is ended
    QList<QMessageBox::StandardButton> answers;  // for the next question boxes, in order
    bool question_defaults_to_no = false;
    std::function<void(QFileDialog*)> on_file_dialog;
    QTimer modal_watch;

    void open(int progress_delay_ms = 500) {
        varq::window_options options;
        options.end_program = [this] { events << "end"; };
        options.print = [this](std::string_view line) { printed.emplace_back(line); };
        options.progress_delay_ms = progress_delay_ms;
        window = varq::build_main_window(std::move(options));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    QLineEdit* field(const char* name) { return window->findChild<QLineEdit*>(name); }
    QPushButton* button(const char* name) { return window->findChild<QPushButton*>(name); }
    QString status() { return window->findChild<QStatusBar*>("status_line")->currentMessage(); }
    void click(const char* name) { QTest::mouseClick(button(name), Qt::LeftButton); }
    void type(const char* name, const std::string& text) {
        field(name)->clear();
        QTest::keyClicks(field(name), q(text));
    }

    // Answers whatever modal dialog is up, as a user would.
    void answer_modal() {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            QAbstractButton* pick = box->button(QMessageBox::Ok);
            if (box->button(QMessageBox::No) != nullptr) {
                question_defaults_to_no = box->defaultButton() == box->button(QMessageBox::No);
                pick = box->button(answers.isEmpty() ? QMessageBox::No : answers.takeFirst());
            }
            QVERIFY(box->textFormat() == Qt::PlainText);
            events << QString("box %1: %2").arg(int(box->icon())).arg(box->text());
            QTest::mouseClick(pick, Qt::LeftButton);
        } else if (auto* chooser = qobject_cast<QFileDialog*>(modal); chooser && on_file_dialog) {
            on_file_dialog(chooser);
        }
    }

    static QString box(QMessageBox::Icon icon, const std::string& text) {
        return QString("box %1: %2").arg(int(icon)).arg(q(text));
    }

private slots:
    void init() {
        old_cwd = fs::current_path();
        char tmpl[] = "/tmp/varq-window-XXXXXX";
        QVERIFY(::mkdtemp(tmpl) != nullptr);
        dir = tmpl;
        fs::current_path(dir);
        printed.clear();
        events.clear();
        answers.clear();
        on_file_dialog = nullptr;
        modal_watch.setInterval(5);
        connect(&modal_watch, &QTimer::timeout, this, &window_test::answer_modal, Qt::UniqueConnection);
        modal_watch.start();
    }

    void cleanup() {
        modal_watch.stop();
        window.reset();
        fs::current_path(old_cwd);
        fs::remove_all(dir);
    }

    void round_trip_then_help_and_exit() {
        open();
        QCOMPARE(window->windowTitle(), QString("VARQ Asymetrical Encryptor v.06-06-2023"));
        const std::string content = std::string("one\0two\r\n three", 16) + std::string(5000, 'x');
        write_file("report.txt", content);

        click("generate_button");
        varq::key_file_names today = varq::todays_key_file_names();
        QCOMPARE(field("public_key")->text(), q(today.pub_filename));
        QCOMPARE(field("private_key")->text(), q(today.pri_filename));
        QCOMPARE(events, QStringList{box(QMessageBox::Information, "Keys generated and saved successfully!")});

        type("file_to_encrypt", "report.txt");
        click("encrypt_button");
        type("file_to_decrypt", "report.txt.varq");
        click("decrypt_button");
        QCOMPARE(read_file("report.txt.varq.clear"), content);
        click("help_button");
        QCOMPARE(events, (QStringList{
                             box(QMessageBox::Information, "Keys generated and saved successfully!"),
                             box(QMessageBox::Information, "File report.txt\nEncrypted and saved report.txt.varq"),
                             box(QMessageBox::Information,
                                 "File report.txt.varq \ndecrypted and saved as report.txt.varq.clear"),
                             box(QMessageBox::Information, varq::help_text(varq::version, varq::publisher_url())),
                         }));
        QCOMPARE(printed, (std::vector<std::string>{"File encrypted and saved as report.txt.varq",
                                                    "File 'report.txt.varq'",
                                                    "Successfully decrypted as 'report.txt.varq.clear'"}));
        QCOMPARE(status(), QString("Successfully decrypted as 'report.txt.varq.clear'"));

        events.clear();
        click("exit_button");
        QCOMPARE(events, QStringList{"end"});
    }

    void close_control_ends_like_exit() {
        open();
        QVERIFY(window->close());
        QCOMPARE(events, QStringList{"end"});
        QVERIFY(printed.empty());
    }

    void decrypt_stops_end_the_program_data() {
        QTest::addColumn<QString>("file_to_decrypt");
        QTest::addColumn<QString>("private_key");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("empty file field") << "" << "key.pem" << "File '' does not exist" << QStringList{"end"};
        QTest::newRow("missing file in a braced folder")
            << "{x}/nothing.varq" << "key.pem" << "File '{x}/nothing.varq' does not exist" << QStringList{"end"};
        QTest::newRow("empty private key field")
            << "sealed.varq" << "" << "File '' does not exist"
            << QStringList{box(QMessageBox::Warning, "File '' invalid or does not exist"), "end"};
        QTest::newRow("missing private key")
            << "sealed.varq" << "{x}/%1.pem" << "File '{x}/%1.pem' does not exist"
            << QStringList{box(QMessageBox::Warning, "File '{x}/%1.pem' invalid or does not exist"), "end"};
    }

    void decrypt_stops_end_the_program() {
        QFETCH(QString, file_to_decrypt);
        QFETCH(QString, private_key);
        QFETCH(QString, line);
        QFETCH(QStringList, expected);
        fs::create_directory("{x}");
        write_file("sealed.varq", "anything at all");
        write_file("key.pem", "");
        open();
        type("file_to_decrypt", file_to_decrypt.toStdString());
        type("private_key", private_key.toStdString());
        click("decrypt_button");
        QCOMPARE(events, expected);  // the end comes after the box is dismissed
        QCOMPARE(printed, std::vector<std::string>{line.toStdString()});
        QCOMPARE(status(), line);
    }

    void failure_shows_the_reason_and_the_window_goes_on() {
        open();
        write_file("report.txt", "content");
        type("public_key", "nokey.pem");
        type("file_to_encrypt", "report.txt");
        click("encrypt_button");
        const std::string line = "Encryption failed: 'nokey.pem' does not exist";
        QCOMPARE(printed, std::vector<std::string>{line});
        QCOMPARE(status(), q(line));
        QCOMPARE(list_dir("."), std::vector<std::string>{"report.txt"});
        click("help_button");
        QCOMPARE(events.size(), 2);
        QCOMPARE(events[0], box(QMessageBox::Critical, line));
        QVERIFY(events[1].contains("HELP and Instructions"));
    }

    void replacing_todays_keys_is_asked() {
        open();
        click("generate_button");
        varq::key_file_names today = varq::todays_key_file_names();
        const std::string old_private = read_file(today.pri_filename);
        type("public_key", "mine.pem");
        type("private_key", "");
        events.clear();

        answers = {QMessageBox::No};
        click("generate_button");
        QCOMPARE(events.size(), 1);
        QVERIFY(events[0].startsWith(QString("box %1: ").arg(int(QMessageBox::Warning))));
        QVERIFY(events[0].contains("can then no longer be decrypted"));
        QVERIFY(question_defaults_to_no);
        QCOMPARE(field("public_key")->text(), QString("mine.pem"));
        QCOMPARE(field("private_key")->text(), QString());
        QCOMPARE(read_file(today.pri_filename), old_private);

        answers = {QMessageBox::Yes};
        click("generate_button");
        QCOMPARE(events.size(), 3);
        QCOMPARE(events[2], box(QMessageBox::Information, "Keys generated and saved successfully!"));
        QCOMPARE(field("public_key")->text(), q(today.pub_filename));
        QVERIFY(read_file(today.pri_filename) != old_private);
    }

    // Long work shows a progress dialog; while it is up no other button acts, and Cancel leaves nothing.
    void cancel_leaves_no_output() {
        varq::key_file_names keys = varq::generate_key_files();
        std::string big(3 << 20, 'b');
        write_file("big.bin", big);
        {
            varq::pkey_ptr pub = varq::load_public_key_file(keys.pub_filename);
            varq::hooks quiet{[](std::string_view) {}, {}};
            QVERIFY(varq::encrypt_file(pub.get(), "big.bin", quiet));
            fs::rename("big.bin.varq", "big.varq");
        }
        open(0);  // the dialog appears at once
        type("public_key", keys.pub_filename);
        type("private_key", keys.pri_filename);
        type("file_to_encrypt", "big.bin");
        type("file_to_decrypt", "big.varq");

        int dialogs_seen = 0;
        QTimer canceller;
        canceller.setInterval(0);
        connect(&canceller, &QTimer::timeout, this, [&] {
            auto* progress = window->findChild<QProgressDialog*>("progress_dialog");
            if (progress == nullptr || !progress->isVisible() || progress->wasCanceled()) return;
            ++dialogs_seen;
            QVERIFY(progress->isModal());
            button("help_button")->click();  // a stray click that reaches the window anyway
            QPushButton* cancel = progress->findChild<QPushButton*>();
            QVERIFY(cancel != nullptr);
            QTest::mouseClick(cancel, Qt::LeftButton);
        });
        canceller.start();

        const std::vector<std::string> before = list_dir(".");
        click("encrypt_button");
        QCOMPARE(status(), QString("Encryption cancelled; nothing was written."));
        click("decrypt_button");
        QCOMPARE(status(), QString("Decryption cancelled; nothing was written."));
        canceller.stop();

        QCOMPARE(dialogs_seen, 2);
        QCOMPARE(events, QStringList{});  // no box, not even Help's
        QCOMPARE(printed, (std::vector<std::string>{"Encryption failed: cancelled", "Decryption failed: cancelled"}));
        QCOMPARE(list_dir("."), before);
    }

    void dropped_file_fills_the_field() {
        open();
        fs::create_directory("{x}");
        write_file("{x}/a b.varq", "x");
        const QString path = QString::fromStdString(fs::absolute("{x}/a b.varq").string());
        QLineEdit* target = field("file_to_decrypt");
        target->setText("typed before");

        QMimeData files;
        files.setUrls({QUrl::fromLocalFile(path)});
        QDragEnterEvent enter(QPoint(4, 4), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(4, 4), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &drop);
        QVERIFY(drop.isAccepted());
        QCOMPARE(target->text(), path);
    }

    void file_choosers_data() {
        QTest::addColumn<QString>("row");
        QTest::addColumn<QStringList>("filters");
        const QStringList keys{"PEM key files (*.pem)", "All files (*)"};
        QTest::newRow("public key") << "public_key" << keys;
        QTest::newRow("private key") << "private_key" << keys;
        QTest::newRow("file to encrypt") << "file_to_encrypt" << QStringList{"All files (*)"};
        QTest::newRow("file to decrypt") << "file_to_decrypt" << QStringList{"Encrypted files (*.varq)", "All files (*)"};
    }

    void file_choosers() {
        QFETCH(QString, row);
        QFETCH(QStringList, filters);
        open();
        write_file("chosen.pem", "x");
        const QString path = QString::fromStdString(fs::absolute("chosen.pem").string());
        QStringList seen;
        QFileDialog::FileMode mode = QFileDialog::Directory;
        bool accept = true;
        on_file_dialog = [&](QFileDialog* chooser) {
            seen = chooser->nameFilters();
            mode = chooser->fileMode();
            if (!accept) {
                chooser->reject();
                return;
            }
            chooser->selectFile(path);
            static_cast<QDialog*>(chooser)->accept();  // as the dialog's Open button does
        };
        QTest::mouseClick(button((row + "_chooser").toLatin1().constData()), Qt::LeftButton);
        QCOMPARE(seen, filters);
        QCOMPARE(mode, QFileDialog::ExistingFile);
        QCOMPARE(window->findChild<QLineEdit*>(row)->text(), path);

        accept = false;  // cancelling the chooser keeps the field's text
        QTest::mouseClick(button((row + "_chooser").toLatin1().constData()), Qt::LeftButton);
        QCOMPARE(window->findChild<QLineEdit*>(row)->text(), path);
        QVERIFY(events.isEmpty());
        QVERIFY(printed.empty());
    }
};

QTEST_MAIN(window_test)
#include "window_test.moc"
