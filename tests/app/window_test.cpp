// The real window, driven as a user drives it: typing into the fields, clicking the buttons and
// dismissing the message boxes, under the offscreen platform.
#include "window.h"
#include <varq/token_handle.h>
#include <varq/varq.h>
#include "handlers.h"
#include "softhsm.h"
#include "test_files.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QtTest>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

namespace fs = std::filesystem;

namespace {

using varq::test::list_dir;
using varq::test::read_file;
using varq::test::write_file;

QString q(const std::string& s) { return QString::fromStdString(s); }

// One RSA key in several forms, made with the openssl command line; the protected ones under this passphrase.
const std::string fixtures = std::string(VARQ_TEST_DATA) + "/keys/";
const QString fixture_passphrase = "fixture passphrase";

// The fixture key's fingerprint as openssl and sha256sum give it, in groups of four.
QString fixture_fingerprint() {
    const QString hex = q(read_file(fixtures + "fingerprint.txt")).left(64);
    QStringList groups;
    for (int i = 0; i < hex.size(); i += 4) groups << hex.mid(i, 4);
    return groups.join(' ');
}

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
    std::function<void(QMessageBox*)> on_box;  // looks at each message box before it is dismissed
    QStringList passphrases;           // typed into the next passphrase dialogs, in order; Escape once they run out
    QStringList passphrase_labels;     // of each passphrase dialog, as it was shown
    QStringList passphrase_fields;     // the accessible name of each passphrase dialog's field
    QString menu_pick;                 // the object name of the entry to choose in the next context menu
    QMap<QString, bool> menu_entries;  // the entries of the last context menu, by object name: enabled or not
    QTimer modal_watch;
    QString token_fingerprint;  // of the key on the token that make_token_key_files made

    // A SoftHSM2 token "varq test" (kept in the folder hsm) with an RSA-2048 pair "varq" made on it, the handle
    // "key.pem" naming the pair's private key, and the pair's public key "token-public.pem", read off the
    // token by OpenSC's pkcs11-tool. Its fingerprint goes into `token_fingerprint`.
    void make_token_key_files() {
        QVERIFY(varq::test::make_softhsm_token((dir / "hsm").string()));
        QVERIFY(varq::test::make_token_key("varq test", "rsa:2048", "varq", "01"));
        const varq::pkey_ptr pub = varq::test::token_public_key((dir / "hsm").string(), "varq test", "varq");
        QVERIFY(pub);
        write_file("token-public.pem", varq::public_key_pem(pub.get()));
        varq::write_token_handle("key.pem", "pkcs11:token=varq%20test;object=varq;type=private");
        token_fingerprint = q(varq::key_fingerprint(pub.get()));
    }

    void open(int progress_delay_ms = 500, const std::function<void(varq::window_options&)>& adjust = {}) {
        varq::window_options options;
        options.end_program = [this] { events << "end"; };
        options.print = [this](std::string_view line) { printed.emplace_back(line); };
        options.progress_delay_ms = progress_delay_ms;
        if (adjust) adjust(options);
        window = varq::build_main_window(std::move(options));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    QLineEdit* field(const char* name) { return window->findChild<QLineEdit*>(name); }
    QPushButton* button(const char* name) { return window->findChild<QPushButton*>(name); }
    QLabel* status_line() { return window->findChild<QLabel*>("status_line"); }
    QLabel* note(const char* key) { return window->findChild<QLabel*>(QString(key) + "_note"); }
    QString status() { return status_line()->accessibleDescription(); }
    void click(const char* name) { QTest::mouseClick(button(name), Qt::LeftButton); }
    void type(const char* name, const std::string& text) {
        field(name)->clear();
        QTest::keyClicks(field(name), q(text));
    }

    // Answers whatever modal dialog is up, as a user would.
    void answer_modal() {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            menu_entries.clear();
            QAction* pick = nullptr;
            for (QAction* action : menu->actions()) {
                if (action->objectName().isEmpty()) continue;
                menu_entries[action->objectName()] = action->isEnabled();
                if (action->objectName() == menu_pick && action->isEnabled()) pick = action;
            }
            if (pick != nullptr) pick->trigger();
            menu->close();
            return;
        }
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            QAbstractButton* pick = box->button(QMessageBox::Ok);
            if (box->button(QMessageBox::No) != nullptr) {
                question_defaults_to_no = box->defaultButton() == box->button(QMessageBox::No);
                pick = box->button(answers.isEmpty() ? QMessageBox::No : answers.takeFirst());
            }
            QVERIFY(box->textFormat() == Qt::PlainText);
            if (on_box) on_box(box);
            events << QString("box %1: %2").arg(int(box->icon())).arg(box->text());
            QTest::mouseClick(pick, Qt::LeftButton);
        } else if (auto* asking = qobject_cast<QInputDialog*>(modal)) {
            QCOMPARE(asking->textEchoMode(), QLineEdit::Password);
            QCOMPARE(asking->findChild<QLabel*>()->textFormat(), Qt::PlainText);
            passphrase_labels << asking->labelText();
            auto* edit = asking->findChild<QLineEdit*>();
            passphrase_fields << edit->accessibleName();
            QCOMPARE(edit->echoMode(), QLineEdit::Password);
            if (passphrases.isEmpty()) {
                QTest::keyClick(edit, Qt::Key_Escape);
                return;
            }
            QTest::keyClicks(edit, passphrases.takeFirst());
            QTest::keyClick(edit, Qt::Key_Return);
        } else if (auto* chooser = qobject_cast<QFileDialog*>(modal); chooser && on_file_dialog) {
            on_file_dialog(chooser);
        }
    }

    // Opens a key field's context menu, as the Menu key does, and chooses the entry named `pick` if it is
    // enabled; the menu's entries are left in `menu_entries`.
    void open_menu(const char* key, const QString& pick) {
        menu_pick = pick;
        menu_entries.clear();
        QLineEdit* target = field(key);
        QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(4, 4), target->mapToGlobal(QPoint(4, 4)));
        QApplication::sendEvent(target, &event);
        QVERIFY2(!menu_entries.isEmpty(), "no context menu came up");
    }

    // Where the private key row and the row below it are, once the layout has stopped moving them.
    std::pair<int, int> settled_rows() {
        std::pair<int, int> seen{-1, -1};
        for (int same = 0; same < 3; QTest::qWait(20)) {
            const std::pair<int, int> now{field("private_key")->y(), field("file_to_encrypt")->y()};
            same = now == seen ? same + 1 : 0;
            seen = now;
        }
        return seen;
    }

    // Lets the key notes' reads in flight end and shows their notes: a note that reads the same before and after
    // a change (a fingerprint) cannot tell by itself whether its file was read again.
    static void settle_notes() {
        for (int round = 0; round < 3; ++round) {  // a read may start another for a field that changed meanwhile
            QThreadPool::globalInstance()->waitForDone();
            QCoreApplication::processEvents();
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
        on_box = nullptr;
        passphrases.clear();
        passphrase_labels.clear();
        passphrase_fields.clear();
        menu_pick.clear();
        menu_entries.clear();
        modal_watch.setInterval(5);
        connect(&modal_watch, &QTimer::timeout, this, &window_test::answer_modal, Qt::UniqueConnection);
        modal_watch.start();
    }

    void cleanup() {
        modal_watch.stop();
        window.reset();
        // A key note read in flight may be opening the token, reading SOFTHSM2_CONF as it does.
        QThreadPool::globalInstance()->waitForDone();
        varq::test::forget_softhsm_tokens();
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
        QCOMPARE(status(), "Key pair saved in the folder " + q(fs::current_path().string()) +
                               ". To protect the private key with a passphrase, right-click its field.");
        const QString new_fingerprint =
            q("Fingerprint: " + varq::key_fingerprint(varq::load_public_key_file(today.pub_filename).get()));
        QTRY_COMPARE(note("public_key")->accessibleDescription(), new_fingerprint);
        QTRY_COMPARE(note("private_key")->accessibleDescription(), new_fingerprint);
        QVERIFY(read_file(today.pri_filename).starts_with("-----BEGIN RSA PRIVATE KEY-----"));

        type("file_to_encrypt", "report.txt");
        click("encrypt_button");
        type("file_to_decrypt", "report.txt.varq");
        click("decrypt_button");
        QCOMPARE(read_file("report.txt.varq.clear"), content);
        click("help_button");
        QCOMPARE(
            events,
            (QStringList{
                box(QMessageBox::Information, "Keys generated and saved successfully!"),
                box(QMessageBox::Information, "File report.txt\nEncrypted and saved report.txt.varq"),
                box(QMessageBox::Information, "File report.txt.varq \ndecrypted and saved as report.txt.varq.clear"),
                box(QMessageBox::Information, varq::help_text(varq::version, varq::publisher_url())),
            }));
        QCOMPARE(printed,
                 (std::vector<std::string>{"File encrypted and saved as report.txt.varq", "File 'report.txt.varq'",
                                           "Successfully decrypted as 'report.txt.varq.clear'"}));
        QCOMPARE(status(), QString("Successfully decrypted as 'report.txt.varq.clear'"));

        events.clear();
        click("exit_button");
        QCOMPARE(events, QStringList{"end"});
    }

    // Each key field's note follows its text, is selectable, and is told to a screen reader both as the note's
    // own text and as the field's description. An empty field's note is dimmed.
    void key_notes_follow_the_fields() {
        fs::copy_file(fixtures + "pkcs1.pem", "private.pem");
        fs::copy_file(fixtures + "public.pem", "public.pem");
        fs::copy_file(fixtures + "pkcs8-aes128.pem", "locked.pem");
        write_file("notes.txt", "not a key\n");
        open();
        const QString fingerprint = "Fingerprint: " + fixture_fingerprint();
        const QString locked = "Protected by a passphrase (no fingerprint without it)";
        const QString none = "No key file chosen";
        const struct {
            const char* key;
            const char* path;
            QString expected;
        } cases[] = {
            {"public_key", "", none},
            {"public_key", "public.pem", fingerprint},
            {"private_key", "private.pem", fingerprint},
            {"private_key", "locked.pem", locked},
            {"public_key", "notes.txt", "'notes.txt' is not a PEM key file"},
            {"private_key", "public.pem", "'public.pem' holds a public key; choose the private key file"},
            {"private_key", "no/such/file.pem", "'no/such/file.pem' does not exist"},  // a typing error
            {"private_key", "", none},
        };
        for (const auto& c : cases) {
            type(c.key, c.path);
            QLabel* shown = note(c.key);
            QTRY_COMPARE(shown->accessibleDescription(), c.expected);
            QVERIFY2(shown->text().simplified() == c.expected, qPrintable(shown->text()));  // whole at any width
            QAccessibleInterface* read = QAccessible::queryAccessibleInterface(shown);
            QCOMPARE(read->text(QAccessible::Name), QString("Fingerprint of the ") +
                                                        (c.key == std::string("public_key") ? "public" : "private") +
                                                        " key file");
            QCOMPARE(read->text(QAccessible::Description), c.expected);
            QCOMPARE(QAccessible::queryAccessibleInterface(field(c.key))->text(QAccessible::Description), c.expected);
            // Dimmed when it stands in for a key file, in the usual colour otherwise.
            const QColor ink = shown->palette().color(shown->foregroundRole());
            QCOMPARE(ink == shown->palette().color(QPalette::PlaceholderText), c.expected == none);
            QCOMPARE(ink == shown->palette().color(QPalette::WindowText), c.expected != none);
        }
        type("public_key", "public.pem");
        QTRY_COMPARE(note("public_key")->accessibleDescription(), fingerprint);
        QVERIFY(note("public_key")->textInteractionFlags() & Qt::TextSelectableByMouse);
        note("public_key")->setSelection(0, int(note("public_key")->text().size()));  // one line or two
        QCOMPARE(note("public_key")->selectedText().replace(QChar(0x2029), ' ').simplified(), fingerprint);
        // The labels, fields and buttons keep their rows: each note sits under its own field.
        QVERIFY(note("public_key")->y() > field("public_key")->y());
        QVERIFY(note("public_key")->y() < field("private_key")->y());
        QVERIFY(note("private_key")->y() < field("file_to_encrypt")->y());
    }

    // A fingerprint is never cut: at the window's own width and at the narrowest it allows, at scale 1 and (run
    // again by CTest) at scale 2, the note shows all 16 groups, on two aligned lines of 8 where one is too
    // narrow. A note that appears never moves the rows below it.
    void fingerprints_stay_whole() {
        fs::copy_file(fixtures + "public.pem", "public.pem");
        fs::copy_file(fixtures + "pkcs1.pem", "private.pem");
        open();
        const QString fingerprint = "Fingerprint: " + fixture_fingerprint();
        const QStringList groups = fixture_fingerprint().split(' ');
        for (const int width : {window->width(), 1}) {
            window->resize(width, window->height());  // 1: as narrow as the window allows
            QTRY_VERIFY(window->width() >= window->minimumWidth());
            type("public_key", "");
            type("private_key", "");
            QTRY_COMPARE(note("private_key")->accessibleDescription(), QString("No key file chosen"));
            const std::pair<int, int> rows = settled_rows();
            type("public_key", "public.pem");
            type("private_key", "private.pem");
            for (const char* key : {"public_key", "private_key"}) {
                QLabel* shown = note(key);
                QTRY_COMPARE(shown->accessibleDescription(), fingerprint);
                const QStringList lines = shown->text().split('\n');
                const QString where = QString("%1 at width %2: %3").arg(key).arg(window->width()).arg(shown->text());
                QVERIFY2(shown->text().simplified() == fingerprint, qPrintable(where));
                if (lines.size() == 2) {
                    QCOMPARE(lines[0], "Fingerprint: " + groups.mid(0, 8).join(' '));
                    QCOMPARE(lines[1].trimmed(), groups.mid(8).join(' '));
                    QCOMPARE(lines[1].indexOf(groups[8]), lines[0].indexOf(groups[0]));  // the groups line up
                } else {
                    QCOMPARE(lines.size(), 1);
                }
                // Every digit is drawn inside the note, and the note inside the window.
                const QFontMetrics fm = shown->fontMetrics();
                QVERIFY(fm.horizontalAdvance(QString(16, 'i')) == fm.horizontalAdvance(QString(16, 'W')));
                for (const QString& line : lines)
                    QVERIFY2(fm.horizontalAdvance(line) <= shown->contentsRect().width(), qPrintable(where));
                QVERIFY2(shown->sizeHint().height() <= shown->height(), qPrintable(where));
                QVERIFY2(window->rect().contains(QRect(shown->mapTo(window.get(), QPoint(0, 0)), shown->size())),
                         qPrintable(where));
                QCOMPARE(shown->accessibleDescription(), fingerprint);
            }
            QCOMPARE(settled_rows(), rows);
        }
        // At the narrowest width the two lines are needed at scale 2, and still fit.
        if (qEnvironmentVariable("QT_SCALE_FACTOR") == "2") QVERIFY(note("public_key")->text().contains('\n'));
        const QRect room = window->screen()->availableGeometry();
        QVERIFY(window->minimumWidth() <= room.width());
    }

    // Reading a key file may take a moment: it happens on a worker thread while the window goes on, only the
    // latest text's note is shown, and a window closed while a read runs leaves the read harmless.
    void key_notes_are_read_off_the_window_thread() {
        struct gate {
            std::mutex lock;
            std::condition_variable changed;
            QStringList entered;
            QStringList released;
            bool on_window_thread = false;
        };
        auto g = std::make_shared<gate>();
        open(500, [g](varq::window_options& o) {
            // Reads of the three names below wait until the test lets them go, as a slow disk would.
            o.describe_key = [g](const std::string& path, bool) {
                std::unique_lock hold(g->lock);
                g->on_window_thread |= QThread::currentThread() == QCoreApplication::instance()->thread();
                const QString name = q(path);
                g->entered << name;
                if (name == "slow.pem" || name == "fast.pem" || name == "closing.pem")
                    g->changed.wait_for(hold, std::chrono::seconds(10), [&] { return g->released.contains(name); });
                return varq::key_note{"note of " + path, {}, false, {}};
            };
        });
        auto release = [g](const QString& name) {
            std::lock_guard hold(g->lock);
            g->released << name;
            g->changed.notify_all();
        };
        auto entered = [g](const QString& name) {
            std::lock_guard hold(g->lock);
            return g->entered.contains(name);
        };

        type("public_key", "slow.pem");  // returns while the read waits
        QTRY_VERIFY(entered("slow.pem"));
        QTRY_COMPARE(note("public_key")->text(), QString("Reading the key file..."));
        type("public_key", "fast.pem");
        release("slow.pem");
        QTRY_VERIFY(entered("fast.pem"));  // read once the slow read has ended
        QTest::qWait(50);
        QVERIFY(!note("public_key")->accessibleDescription().contains("slow"));
        release("fast.pem");
        QTRY_COMPARE(note("public_key")->accessibleDescription(), QString("note of fast.pem"));
        QCOMPARE(QAccessible::queryAccessibleInterface(field("public_key"))->text(QAccessible::Description),
                 QString("note of fast.pem"));

        type("private_key", "closing.pem");
        QTRY_VERIFY(entered("closing.pem"));
        window.reset();
        release("closing.pem");
        QThreadPool::globalInstance()->waitForDone();
        QTest::qWait(20);  // a result for the closed window would be delivered now
        QVERIFY(!g->on_window_thread);
    }

    // The real passphrase dialog, its field named "Passphrase": a wrong passphrase is asked again, the right one
    // decrypts; Cancel writes nothing, shows no box and keeps the window.
    void decrypt_with_a_protected_key_asks_in_a_dialog() {
        const std::string content = "for your eyes only\n";
        write_file("plain.txt", content);
        {
            varq::pkey_ptr pub = varq::load_public_key_file(fixtures + "public.pem");
            varq::hooks quiet{[](std::string_view) {}, {}};
            QVERIFY(varq::encrypt_file(varq::check_public_key(pub.get()), "plain.txt", quiet));
        }
        fs::copy_file(fixtures + "pkcs8-aes128.pem", "{x} locked.pem");
        open();
        type("private_key", "{x} locked.pem");
        type("file_to_decrypt", "plain.txt.varq");
        const QString locked = "Protected by a passphrase (no fingerprint without it)";
        const QString fingerprint = "Fingerprint: " + fixture_fingerprint();
        QTRY_COMPARE(note("private_key")->accessibleDescription(), locked);

        passphrases = {"not it", fixture_passphrase};
        click("decrypt_button");
        // The passphrase opened the key: its fingerprint shows while the field names that file.
        QTRY_COMPARE(note("private_key")->accessibleDescription(), fingerprint);
        QCOMPARE(note("private_key")->text().simplified(), fingerprint);
        QCOMPARE(passphrase_labels,
                 (QStringList{"Passphrase of the private key file {x} locked.pem:",
                              "Wrong passphrase for the private key file {x} locked.pem.\nTry again:"}));
        QCOMPARE(passphrase_fields, (QStringList{"Passphrase", "Passphrase"}));
        QCOMPARE(read_file("plain.txt.varq.clear"), content);
        QCOMPARE(events, QStringList{box(QMessageBox::Information,
                                         "File plain.txt.varq \ndecrypted and saved as plain.txt.varq.clear")});

        fs::remove("plain.txt.varq.clear");
        events.clear();
        printed.clear();
        passphrase_labels.clear();
        passphrases = {"not it"};  // then Cancel
        click("decrypt_button");
        QCOMPARE(passphrase_labels.size(), 2);
        QCOMPARE(events, QStringList{});
        QCOMPARE(printed, std::vector<std::string>{"Decryption failed: cancelled"});
        QCOMPARE(status(), QString("Decryption cancelled; nothing was written."));
        QCOMPARE(list_dir("."), (std::vector<std::string>{"plain.txt", "plain.txt.varq", "{x} locked.pem"}));
        QVERIFY(window->isVisible());
        QCOMPARE(note("private_key")->accessibleDescription(), fingerprint);

        // Another file in its place, and the fingerprint is gone.
        fs::copy_file(fixtures + "pkcs1-aes256.pem", "{x} locked.pem", fs::copy_options::overwrite_existing);
        click("help_button");
        QTRY_COMPARE(note("private_key")->accessibleDescription(), locked);
        passphrases = {fixture_passphrase};
        click("decrypt_button");
        QTRY_COMPARE(note("private_key")->accessibleDescription(), fingerprint);

        // The opened file is the key, whatever its name: chosen again through Browse as an absolute path, or
        // named by a link or a hard link, it keeps its fingerprint; a copy, or a name that is not there, does not.
        const QString absolute = q(fs::absolute("{x} locked.pem").string());
        on_file_dialog = [&](QFileDialog* chooser) {
            chooser->selectFile(absolute);
            static_cast<QDialog*>(chooser)->accept();
        };
        click("private_key_chooser");
        QCOMPARE(field("private_key")->text(), absolute);
        QTRY_COMPARE(note("private_key")->accessibleDescription(), fingerprint);
        fs::create_symlink("{x} locked.pem", "link.pem");
        fs::create_hard_link("{x} locked.pem", "hard.pem");
        fs::copy_file("{x} locked.pem", "copy.pem");
        const struct {
            const char* path;
            QString expected;
        } names[] = {
            {"link.pem", fingerprint},
            {"{x} locked.pe", "'{x} locked.pe' does not exist"},
            {"copy.pem", locked},
            {"hard.pem", fingerprint},
            {"{x} locked.pem", fingerprint},
        };
        for (const auto& n : names) {
            type("private_key", n.path);
            QTRY_COMPARE(note("private_key")->accessibleDescription(), n.expected);
        }
    }

    // A token key handle in the private key field: the note names the token and shows the key's fingerprint,
    // read from the token without a PIN; the menu copies it and offers no passphrase work; a token that is not
    // there says which token to insert.
    void token_key_note_names_the_token() {
        if (!varq::test::softhsm_available()) QSKIP("SoftHSM2 or OpenSC is not installed (scripts/install-deps.sh)");
        make_token_key_files();
        if (QTest::currentTestFailed()) return;
        varq::write_token_handle("gone.pem", "pkcs11:token=elsewhere;object=varq");
        open();
        const QString on_token = "On token 'varq test'. Fingerprint: " + token_fingerprint;
        type("private_key", "key.pem");
        QTRY_COMPARE(note("private_key")->accessibleDescription(), on_token);
        QVERIFY(note("private_key")->toolTip().contains(on_token));
        // Shown whole: the token's name in front of the 16 groups, on one line or two, inside the note.
        QLabel* shown = note("private_key");
        QVERIFY2(shown->text().startsWith("On token 'varq"), qPrintable(shown->text()));
        QCOMPARE(shown->text().simplified().section(": ", 1), token_fingerprint);
        for (const QString& line : shown->text().split('\n'))
            QVERIFY2(shown->fontMetrics().horizontalAdvance(line) <= shown->contentsRect().width(), qPrintable(line));
        open_menu("private_key", "copy_fingerprint");
        QCOMPARE(QGuiApplication::clipboard()->text(), token_fingerprint);
        QCOMPARE(menu_entries, (QMap<QString, bool>{{"copy_fingerprint", true},
                                                    {"protect_key", false},
                                                    {"change_passphrase", false},
                                                    {"remove_passphrase", false}}));

        type("private_key", "gone.pem");
        QTRY_COMPARE(note("private_key")->accessibleDescription(),
                     QString("'gone.pem': the token 'elsewhere' is not present: insert it and try again"));
        type("public_key", "key.pem");
        QTRY_COMPARE(note("public_key")->accessibleDescription(),
                     QString("'key.pem' names a private key on a token; choose the public key file"));
        type("public_key", "token-public.pem");
        QTRY_COMPARE(note("public_key")->accessibleDescription(), "Fingerprint: " + token_fingerprint);
    }

    // Decrypt with a token key handle, through the real widgets: the PIN is asked in the passphrase dialog,
    // naming the token and its field named "PIN", and again after a wrong one with the token's words; Cancel writes
    // nothing. Each decryption logs in anew: its session on the token ended with it.
    void decrypt_with_a_token_key_asks_its_pin() {
        if (!varq::test::softhsm_available()) QSKIP("SoftHSM2 or OpenSC is not installed (scripts/install-deps.sh)");
        make_token_key_files();
        if (QTest::currentTestFailed()) return;
        const std::string content = std::string("token\0only\n", 11) + std::string(3000, 't');
        write_file("plain.txt", content);
        open();
        type("public_key", "token-public.pem");
        type("file_to_encrypt", "plain.txt");
        click("encrypt_button");
        type("private_key", "key.pem");
        type("file_to_decrypt", "plain.txt.varq");
        const QString asked = "PIN of the token 'varq test':";
        // SoftHSM2 counts wrong PINs since the last right one; it has no limit, but says that few tries are left.
        const QString again =
            "Wrong PIN for the token 'varq test'; few tries are left before the token locks it.\nTry "
            "again:";
        const QString decrypted =
            box(QMessageBox::Information, "File plain.txt.varq \ndecrypted and saved as plain.txt.varq.clear");

        passphrases = {"0000", q(varq::test::token_pin)};
        click("decrypt_button");
        QCOMPARE(passphrase_labels, (QStringList{asked, again}));
        // A screen reader names the field by what it asks for.
        QCOMPARE(passphrase_fields, (QStringList{"PIN", "PIN"}));
        QCOMPARE(read_file("plain.txt.varq.clear"), content);
        QCOMPARE(varq::test::file_mode("plain.txt.varq.clear"), 0600u);
        QCOMPARE(events,
                 (QStringList{box(QMessageBox::Information, "File plain.txt\nEncrypted and saved plain.txt.varq"),
                              decrypted}));
        QCOMPARE(printed,
                 (std::vector<std::string>{"File encrypted and saved as plain.txt.varq", "File 'plain.txt.varq'",
                                           "Successfully decrypted as 'plain.txt.varq.clear'"}));

        // A wrong PIN is refused again: the login of the last decryption did not outlive it.
        fs::remove("plain.txt.varq.clear");
        events.clear();
        printed.clear();
        passphrase_labels.clear();
        passphrases = {"9999"};  // then Cancel
        click("decrypt_button");
        QCOMPARE(passphrase_labels, (QStringList{asked, again}));
        QCOMPARE(events, QStringList{});
        QCOMPARE(printed, std::vector<std::string>{"Decryption failed: cancelled"});
        QCOMPARE(status(), QString("Decryption cancelled; nothing was written."));
        QCOMPARE(list_dir("."),
                 (std::vector<std::string>{"hsm", "key.pem", "plain.txt", "plain.txt.varq", "token-public.pem"}));
        QVERIFY(window->isVisible());

        // A token that is not there is named at once, before any PIN is asked.
        varq::write_token_handle("gone.pem", "pkcs11:token=elsewhere;object=varq");
        type("private_key", "gone.pem");
        passphrase_labels.clear();
        printed.clear();
        click("decrypt_button");
        const std::string absent =
            "Decryption failed: 'gone.pem': the token 'elsewhere' is not present: insert it and try again";
        QCOMPARE(events, QStringList{box(QMessageBox::Critical, absent)});
        QCOMPARE(printed, std::vector<std::string>{absent});
        QCOMPARE(passphrase_labels, QStringList{});
        QVERIFY(!fs::exists("plain.txt.varq.clear"));
    }

    // A token that shows no public key until its PIN is given: the note says so, and Decrypt works with it. The
    // note keeps saying so once the PIN has opened the key, unlike a protected key file's: another token of the
    // same name, holding another key, may take its place under the same handle.
    void token_key_without_a_public_half_before_its_pin() {
        if (!varq::test::softhsm_available()) QSKIP("SoftHSM2 or OpenSC is not installed (scripts/install-deps.sh)");
        make_token_key_files();
        if (QTest::currentTestFailed()) return;
        QCOMPARE(QProcess::execute("/usr/bin/pkcs11-tool", {"--module", q(varq::test::softhsm_module), "--token-label",
                                                            "varq test", "--login", "--pin", q(varq::test::token_pin),
                                                            "--delete-object", "--type", "pubkey", "--label", "varq"}),
                 0);
        write_file("plain.txt", "content\n");
        {
            varq::pkey_ptr pub = varq::load_public_key_file("token-public.pem");
            varq::hooks quiet{[](std::string_view) {}, {}};
            QVERIFY(varq::encrypt_file(varq::check_public_key(pub.get()), "plain.txt", quiet));
        }
        open();
        type("private_key", "key.pem");
        QTRY_COMPARE(note("private_key")->accessibleDescription(),
                     QString("On token 'varq test' (no fingerprint without its PIN)"));
        type("file_to_decrypt", "plain.txt.varq");
        passphrases = {q(varq::test::token_pin)};
        click("decrypt_button");
        QCOMPARE(read_file("plain.txt.varq.clear"), std::string("content\n"));
        QCOMPARE(passphrase_labels, QStringList{"PIN of the token 'varq test':"});
        settle_notes();
        QCOMPARE(note("private_key")->accessibleDescription(),
                 QString("On token 'varq test' (no fingerprint without its PIN)"));
    }

    // Protect, change and remove through the private key field's context menu, with the passphrases asked
    // through the window's seam; the note and the menu follow the key's state.
    void protection_through_the_context_menu() {
        fs::copy_file(fixtures + "pkcs1.pem", "key.pem");
        QStringList asked;
        QStringList typed;
        open(500, [&](varq::window_options& o) {
            o.ask_passphrase = [&](QWidget*, const varq::passphrase_request& request, QString& out) {
                asked << request.label;
                if (typed.isEmpty()) return false;
                out = typed.takeFirst();
                return true;
            };
        });
        type("private_key", "key.pem");
        const QString fingerprint = "Fingerprint: " + fixture_fingerprint();
        const QString original = q(read_file("key.pem"));
        QTRY_COMPARE(note("private_key")->accessibleDescription(), fingerprint);
        using entries = QMap<QString, bool>;

        open_menu("private_key", "copy_fingerprint");
        QCOMPARE(QGuiApplication::clipboard()->text(), fixture_fingerprint());
        QCOMPARE(menu_entries, (entries{{"copy_fingerprint", true},
                                        {"protect_key", true},
                                        {"change_passphrase", false},
                                        {"remove_passphrase", false}}));

        typed = {"one", "two"};
        open_menu("private_key", "protect_key");
        QCOMPARE(events, QStringList{box(QMessageBox::Warning, "The two passphrases differ; nothing was written.")});
        QCOMPARE(q(read_file("key.pem")), original);
        typed = {};  // Cancel
        open_menu("private_key", "protect_key");
        QCOMPARE(status(), QString("Cancelled; nothing was written."));
        QCOMPARE(q(read_file("key.pem")), original);

        asked.clear();
        typed = {"one", "one"};
        open_menu("private_key", "protect_key");
        QCOMPARE(asked, (QStringList{"New passphrase for the private key file key.pem:",
                                     "The new passphrase again, to confirm it:"}));
        QVERIFY(read_file("key.pem").starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
        QCOMPARE(varq::test::file_mode("key.pem"), 0600u);
        QCOMPARE(status(), QString("The private key file key.pem is now protected by a passphrase."));
        // The key was open a moment ago: its fingerprint stays, and the menu still copies it.
        settle_notes();
        QCOMPARE(note("private_key")->accessibleDescription(), fingerprint);
        QCOMPARE(note("private_key")->text().simplified(), fingerprint);

        asked.clear();
        typed = {"wrong", "one", "two", "two"};
        open_menu("private_key", "change_passphrase");
        QCOMPARE(menu_entries, (entries{{"copy_fingerprint", true},
                                        {"protect_key", false},
                                        {"change_passphrase", true},
                                        {"remove_passphrase", true}}));
        QCOMPARE(asked.size(), 4);
        QCOMPARE(asked[1], QString("Wrong passphrase for the private key file key.pem.\nTry again:"));
        QCOMPARE(varq::key_fingerprint(varq::load_private_key_file("key.pem", "two").get()),
                 fixture_fingerprint().toStdString());
        // The current passphrase opened the key: the note shows its fingerprint, and the menu copies it.
        QTRY_COMPARE(note("private_key")->accessibleDescription(), fingerprint);
        QGuiApplication::clipboard()->clear();
        open_menu("private_key", "copy_fingerprint");
        QCOMPARE(QGuiApplication::clipboard()->text(), fixture_fingerprint());
        QCOMPARE(menu_entries, (entries{{"copy_fingerprint", true},
                                        {"protect_key", false},
                                        {"change_passphrase", true},
                                        {"remove_passphrase", true}}));

        typed = {"two"};
        open_menu("private_key", "remove_passphrase");
        QCOMPARE(q(read_file("key.pem")), original);
        QTRY_COMPARE(note("private_key")->text(), fingerprint);
        QCOMPARE(events.last(),
                 box(QMessageBox::Information, "The private key file key.pem is no longer protected by a passphrase."));
        QVERIFY(printed.empty());

        // The public key field's menu offers the copy alone.
        type("public_key", fixtures + "public.pem");
        QTRY_VERIFY(note("public_key")->accessibleDescription().startsWith("Fingerprint: "));
        open_menu("public_key", {});
        QCOMPARE(menu_entries, (entries{{"copy_fingerprint", true}}));
    }

    void close_control_ends_like_exit() {
        open();
        QVERIFY(window->close());
        QCOMPARE(events, QStringList{"end"});
        QVERIFY(printed.empty());
    }

    // The status line names an empty field in the window's own words; the console lines and the box keep
    // their fixed form.
    void decrypt_stops_end_the_program_data() {
        QTest::addColumn<QString>("file_to_decrypt");
        QTest::addColumn<QString>("private_key");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QString>("status");
        QTest::newRow("empty file field")
            << ""
            << "key.pem"
            << "File '' does not exist" << QStringList{"end"} << "Decryption failed: no file to decrypt chosen";
        QTest::newRow("missing file in a braced folder")
            << "{x}/nothing.varq"
            << "key.pem"
            << "File '{x}/nothing.varq' does not exist" << QStringList{"end"}
            << "File '{x}/nothing.varq' does not exist";
        QTest::newRow("empty private key field")
            << "sealed.varq"
            << ""
            << "File '' does not exist"
            << QStringList{box(QMessageBox::Warning, "File '' invalid or does not exist"), "end"}
            << "Decryption failed: no private key file chosen";
        QTest::newRow("missing private key")
            << "sealed.varq"
            << "{x}/%1.pem"
            << "File '{x}/%1.pem' does not exist"
            << QStringList{box(QMessageBox::Warning, "File '{x}/%1.pem' invalid or does not exist"), "end"}
            << "File '{x}/%1.pem' does not exist";
    }

    void decrypt_stops_end_the_program() {
        QFETCH(QString, file_to_decrypt);
        QFETCH(QString, private_key);
        QFETCH(QString, line);
        QFETCH(QStringList, expected);
        QFETCH(QString, status);
        fs::create_directory("{x}");
        write_file("sealed.varq", "anything at all");
        write_file("key.pem", "");
        open();
        type("file_to_decrypt", file_to_decrypt.toStdString());
        type("private_key", private_key.toStdString());
        click("decrypt_button");
        QCOMPARE(events, expected);  // the end comes after the box is dismissed
        QCOMPARE(printed, std::vector<std::string>{line.toStdString()});
        QCOMPARE(this->status(), status);
    }

    void encrypt_names_the_empty_field_data() {
        QTest::addColumn<bool>("with_key");
        QTest::addColumn<QString>("file_to_encrypt");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QString>("status");
        const std::string no_key = "Encryption failed: no public key file chosen";
        QTest::newRow("no public key") << false << "report.txt" << QStringList{box(QMessageBox::Critical, no_key)}
                                       << q(no_key);
        QTest::newRow("no public key, no file")
            << false << "" << QStringList{box(QMessageBox::Critical, no_key)} << q(no_key);
        // The console keeps its two fixed lines and no box is shown.
        QTest::newRow("no file to encrypt")
            << true << "" << QStringList{} << "Encryption failed: no file to encrypt chosen";
    }

    void encrypt_names_the_empty_field() {
        QFETCH(bool, with_key);
        QFETCH(QString, file_to_encrypt);
        QFETCH(QStringList, expected);
        QFETCH(QString, status);
        write_file("report.txt", "content");
        open();
        if (with_key) type("public_key", varq::generate_key_files().pub_filename);
        type("file_to_encrypt", file_to_encrypt.toStdString());
        click("encrypt_button");
        QCOMPARE(events, expected);
        QCOMPARE(this->status(), status);
        if (with_key) {
            QCOMPARE(printed.size(), std::size_t(2));
            QCOMPARE(printed[0], std::string("File not found"));
            QVERIFY(printed[1].starts_with("Encryption failed: "));
        } else {
            QCOMPARE(printed, std::vector<std::string>{status.toStdString()});
        }
    }

    // A long line gives up its middle on the status line; the whole line stays in its description.
    void failure_shows_the_reason_and_the_window_goes_on() {
        open();
        write_file("report.txt", "content");
        std::string key;
        for (int i = 0; i < 12; ++i) key += "a-folder-with-a-long-name/";
        key += "nokey.pem";
        type("public_key", key);
        type("file_to_encrypt", "report.txt");
        click("encrypt_button");
        const std::string line = "Encryption failed: '" + key + "' does not exist";
        QCOMPARE(printed, std::vector<std::string>{line});
        QCOMPARE(status(), q(line));
        const QString shown = status_line()->text();
        QVERIFY2(shown.startsWith("Encryption failed: ") && shown.endsWith("nokey.pem' does not exist") &&
                     shown.contains(QChar(0x2026)),
                 qPrintable(shown));
        QVERIFY(status_line()->fontMetrics().horizontalAdvance(shown) <= status_line()->width());
        QVERIFY(status_line()->toolTip().contains("nokey.pem"));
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
        QCOMPARE(status(), QString("Key generation cancelled; nothing was changed."));  // not the last work's line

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
            QVERIFY(varq::encrypt_file(varq::check_public_key(pub.get()), "big.bin", quiet));
            fs::rename("big.bin.varq", "big.varq");
        }
        open(0);  // the dialog appears at once
        type("public_key", keys.pub_filename);
        type("private_key", keys.pri_filename);
        type("file_to_encrypt", "big.bin");
        type("file_to_decrypt", "big.varq");

        int dialogs_seen = 0;
        QStringList names;
        QTimer canceller;
        canceller.setInterval(0);
        connect(&canceller, &QTimer::timeout, this, [&] {
            auto* progress = window->findChild<QProgressDialog*>("progress_dialog");
            if (progress == nullptr || !progress->isVisible() || progress->wasCanceled()) return;
            ++dialogs_seen;
            names << progress->accessibleName();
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
        QCOMPARE(names, (QStringList{"Encryption progress", "Decryption progress"}));
        QCOMPARE(events, QStringList{});  // no box, not even Help's
        QCOMPARE(printed, (std::vector<std::string>{"Encryption failed: cancelled", "Decryption failed: cancelled"}));
        QCOMPARE(list_dir("."), before);
    }

    // Once every byte is done the output still goes to disk: the dialog, full, says so, with no time left.
    void progress_says_when_it_writes_to_disk() {
        const varq::key_file_names keys = varq::generate_key_files();
        const std::string content(3 << 20, 'b');
        write_file("big.bin", content);
        open(0);  // the dialog appears at once
        type("public_key", keys.pub_filename);
        type("private_key", keys.pri_filename);
        type("file_to_encrypt", "big.bin");
        type("file_to_decrypt", "big.bin.varq");

        QStringList seen;  // "{bar} {text}" each time the window painted while the dialog was up
        QTimer watch;
        watch.setInterval(0);
        connect(&watch, &QTimer::timeout, this, [&] {
            auto* progress = window->findChild<QProgressDialog*>("progress_dialog");
            if (progress == nullptr || !progress->isVisible()) return;
            const QString now = QString("%1 %2").arg(progress->value()).arg(progress->findChild<QLabel*>()->text());
            if (seen.isEmpty() || seen.last() != now) seen << now;
        });
        watch.start();
        const struct {
            const char* button;
            QString writing;
        } works[] = {
            {"encrypt_button", "1000 Encrypting big.bin ...\nWriting to disk..."},
            {"decrypt_button", "1000 Decrypting big.bin.varq ...\nWriting to disk..."},
        };
        for (const auto& w : works) {
            seen.clear();
            click(w.button);
            QVERIFY2(!seen.isEmpty() && seen.last() == w.writing, qPrintable(seen.join(" | ")));
            for (const QString& shown : seen)  // said only once the bar is full
                QVERIFY2(shown.contains("Writing") == (shown == w.writing), qPrintable(shown));
        }
        watch.stop();
        QCOMPARE(read_file("big.bin.varq.clear"), content);
        QCOMPARE(events.size(), 2);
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
        QCOMPARE(status(), QString());

        // Of several files the first is kept, and the status line says so.
        write_file("second.varq", "x");
        files.setUrls({QUrl::fromLocalFile(path), QUrl::fromLocalFile(q(fs::absolute("second.varq").string()))});
        QLineEdit* other = field("file_to_encrypt");
        QDragEnterEvent entering(QPoint(4, 4), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(other, &entering);
        QVERIFY(entering.isAccepted());
        QDropEvent both(QPointF(4, 4), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(other, &both);
        QVERIFY(both.isAccepted());
        QCOMPARE(other->text(), path);
        QCOMPARE(status(), "Each field takes one file; kept " + q(varq::quoted(path.toStdString())) + ".");
        QVERIFY(status_line()->text().endsWith("a b.varq'."));
    }

    // Mnemonics, F1, Ctrl+Q and Enter on the focused button, as a user without a mouse reaches them.
    void keyboard_data() {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("expected");
        const QString help = box(QMessageBox::Information, varq::help_text(varq::version, varq::publisher_url()));
        QTest::newRow("Alt+G") << "" << int(Qt::Key_G) << int(Qt::AltModifier)
                               << box(QMessageBox::Information, "Keys generated and saved successfully!");
        QTest::newRow("Alt+E") << "" << int(Qt::Key_E) << int(Qt::AltModifier)
                               << box(QMessageBox::Critical, "Encryption failed: no public key file chosen");
        QTest::newRow("Alt+D") << "" << int(Qt::Key_D) << int(Qt::AltModifier) << "end";
        QTest::newRow("Alt+H") << "" << int(Qt::Key_H) << int(Qt::AltModifier) << help;
        QTest::newRow("Alt+X") << "" << int(Qt::Key_X) << int(Qt::AltModifier) << "end";
        QTest::newRow("F1") << "" << int(Qt::Key_F1) << int(Qt::NoModifier) << help;
        QTest::newRow("Ctrl+Q") << "" << int(Qt::Key_Q) << int(Qt::ControlModifier) << "end";
        QTest::newRow("Return on Help") << "help_button" << int(Qt::Key_Return) << int(Qt::NoModifier) << help;
        QTest::newRow("Enter on Exit") << "exit_button" << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << "end";
    }

    void keyboard() {
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, expected);
        open();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        QWidget* target =
            focus.isEmpty() ? static_cast<QWidget*>(field("public_key")) : button(focus.toLatin1().constData());
        target->setFocus();
        QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QTRY_VERIFY(!events.isEmpty());  // a mnemonic presses its button the way a click does, a moment later
        QCOMPARE(events.first(), expected);
    }

    // Once a box is dismissed, the keys work on the window again.
    void shortcuts_work_again_after_a_box() {
        open();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        for (int i = 1; i <= 2; ++i) {
            QTRY_VERIFY2(QApplication::focusWidget() != nullptr, "the window has lost the keyboard");
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_H, Qt::AltModifier);
            QTRY_COMPARE(events.size(), i);
            QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);
        }
        QTRY_VERIFY2(QApplication::focusWidget() != nullptr, "the window has lost the keyboard");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Q, Qt::ControlModifier);
        QCOMPARE(events.last(), QString("end"));
    }

    void tab_follows_the_rows() {
        open();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        field("public_key")->setFocus();
        QStringList order{QApplication::focusWidget()->objectName()};
        for (int i = 0; i < 13; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            order << QApplication::focusWidget()->objectName();
        }
        QCOMPARE(order, (QStringList{"public_key", "public_key_chooser", "private_key", "private_key_chooser",
                                     "file_to_encrypt", "file_to_encrypt_chooser", "file_to_decrypt",
                                     "file_to_decrypt_chooser", "generate_button", "encrypt_button", "decrypt_button",
                                     "help_button", "exit_button", "public_key"}));
    }

    // What a screen reader is told: a window, the buttons' own texts, and which file each Browse chooses.
    void screen_reader_names() {
        open();
        auto name_of = [](QObject* o) { return QAccessible::queryAccessibleInterface(o)->text(QAccessible::Name); };
        QAccessibleInterface* main = QAccessible::queryAccessibleInterface(window.get());
        QCOMPARE(main->role(), QAccessible::Window);
        QCOMPARE(main->text(QAccessible::Name), window->windowTitle());
        const std::pair<const char*, const char*> buttons[] = {{"generate_button", "Generate keys"},
                                                               {"encrypt_button", "Encrypt"},
                                                               {"decrypt_button", "Decrypt"},
                                                               {"help_button", "Help"},
                                                               {"exit_button", "Exit"}};
        for (auto [key, text] : buttons) QCOMPARE(name_of(button(key)), QString(text));
        const std::pair<const char*, const char*> choosers[] = {{"public_key_chooser", "public key file"},
                                                                {"private_key_chooser", "private key file"},
                                                                {"file_to_encrypt_chooser", "file to encrypt"},
                                                                {"file_to_decrypt_chooser", "file to decrypt"}};
        for (auto [key, what] : choosers) {
            QCOMPARE(button(key)->text(), QString("Browse..."));
            QVERIFY2(name_of(button(key)).contains(what), key);
        }
    }

    // Run again by CTest on a 1280x800 screen at scale 2, where it once opened 1520 px wide.
    void opens_within_the_screen() {
        open();
        const QRect room = window->screen()->availableGeometry();
        const qreal scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1").toDouble();
        QCOMPARE(window->devicePixelRatio(), scale);
        if (scale == 2) QCOMPARE(room.size(), QSize(640, 400));
        QVERIFY2(room.contains(window->frameGeometry()), qPrintable(QString("%1x%2 at %3,%4")
                                                                        .arg(window->frameGeometry().width())
                                                                        .arg(window->frameGeometry().height())
                                                                        .arg(window->frameGeometry().x())
                                                                        .arg(window->frameGeometry().y())));
        for (QPushButton* b : window->findChildren<QPushButton*>())
            QVERIFY2(room.contains(QRect(b->mapToGlobal(QPoint(0, 0)), b->size())), qPrintable(b->objectName()));
    }

    // The help text's frame of stars lines up in a fixed-width font, and no line wraps, even at scale 2.
    void help_keeps_its_columns() {
        open();
        QStringList lines;
        bool fixed = false;
        bool fits = false;
        on_box = [&](QMessageBox* shown) {
            auto* label = shown->findChild<QLabel*>("qt_msgbox_label");
            QVERIFY(label != nullptr);
            // Every character as wide as any other, so that the frame's corners line up.
            const QFontMetrics fm = label->fontMetrics();
            fixed = fm.horizontalAdvance(QString(53, 'i')) == fm.horizontalAdvance(QString(53, '*')) &&
                    fm.horizontalAdvance(QString(53, '-')) == fm.horizontalAdvance(QString(53, 'W'));
            lines = shown->text().split('\n');
            fits = true;
            for (const QString& line : lines)
                fits = fits && label->fontMetrics().horizontalAdvance(line) <= label->contentsRect().width();
        };
        click("help_button");
        QCOMPARE(lines.join('\n'), q(varq::help_text(varq::version, varq::publisher_url())));
        QVERIFY(fixed);
        QVERIFY(fits);
    }

    // A Browse button whose field is empty, or names nothing that exists, starts in the folder of the file
    // chosen last in any row; one whose field names a file starts in that file's folder.
    void choosers_start_where_the_last_file_was_chosen() {
        QStringList folders;
        QString answer;
        open(500, [&](varq::window_options& o) {
            o.choose_file = [&](QWidget*, const varq::file_request& request) {
                folders << request.folder;
                return answer;
            };
        });
        for (const char* d : {"keys", "mail", "other"}) fs::create_directory(d);
        write_file("keys/them.pem", "x");
        write_file("mail/report.pdf", "x");
        write_file("other/mine.pem", "x");
        auto abs = [](const char* p) { return QDir::cleanPath(QDir::current().absoluteFilePath(p)); };
        auto browse = [&](const char* row, const QString& pick) {
            answer = pick;
            QTest::mouseClick(button((std::string(row) + "_chooser").c_str()), Qt::LeftButton);
            return folders.takeLast();
        };

        QCOMPARE(browse("file_to_encrypt", {}), abs("."));  // nothing chosen yet: the working folder
        QCOMPARE(field("file_to_encrypt")->text(), QString());
        QCOMPARE(browse("public_key", abs("keys/them.pem")), abs("."));
        QCOMPARE(field("public_key")->text(), abs("keys/them.pem"));
        QCOMPARE(browse("file_to_encrypt", abs("mail/report.pdf")), abs("keys"));
        QCOMPARE(browse("file_to_decrypt", {}), abs("mail"));  // a cancelled choice changes nothing
        type("private_key", "other/mine.pem");
        QCOMPARE(browse("private_key", {}), abs("other"));
        type("private_key", "gone/mine.pem");
        QCOMPARE(browse("private_key", {}), abs("mail"));
        QCOMPARE(browse("public_key", {}), abs("keys"));
    }

    // The program itself, started as a desktop would start it with a file: it reads no arguments, keeps no
    // settings, and leaves nothing behind in the home folder even after a file dialog was opened. The toolkit's
    // settings file that other programs leave there (a file dialog's history, say) is not read either.
    void program_ignores_arguments_and_keeps_no_settings() {
        write_file("report.txt.varq", "x");
        fs::create_directories("home/.config");
        fs::create_directories("seen");
        const std::string others = "[FileDialog]\nhistory=file://" + fs::absolute("seen").string() +
                                   "\nlastVisited=file://" + fs::absolute("seen").string() + "\n";
        write_file("home/.config/QtProject.conf", others);
        const QString home = q(fs::absolute("home").string());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("HOME", home);
        env.insert("XDG_CONFIG_HOME", home + "/.config");
        env.insert("LD_PRELOAD", VARQ_WINDOW_PROBE);
        // The probe is loaded before a sanitizer's runtime, which must not object to that.
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        QProcess program;
        program.setProcessEnvironment(env);
        program.setWorkingDirectory(q(fs::current_path().string()));
        program.start(VARQ_PROGRAM, {"report.txt.varq", "--style", "fusion", "-platform", "xcb"});
        QVERIFY(program.waitForFinished(60000));
        const QString err = QString::fromLocal8Bit(program.readAllStandardError());
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QVERIFY2(err.contains("dialog file_chooser\nhistory ["), qPrintable(err));
        QVERIFY2(!err.contains(q(fs::absolute("seen").string())), qPrintable(err));  // only the folder it opened in
        for (const char* key : {"public_key", "private_key", "file_to_encrypt", "file_to_decrypt"})
            QVERIFY2(err.contains(QString("field %1=[]\n").arg(key)), qPrintable(err));
        QCOMPARE(program.readAllStandardOutput(), QByteArray());
        std::vector<std::string> left;
        for (const auto& e : fs::recursive_directory_iterator("home"))
            if (!e.is_directory()) left.push_back(e.path().string());
        QCOMPARE(left, std::vector<std::string>{"home/.config/QtProject.conf"});
        QCOMPARE(read_file("home/.config/QtProject.conf"), others);
        QCOMPARE(list_dir("."), (std::vector<std::string>{"home", "report.txt.varq", "seen"}));
    }

    void file_choosers_data() {
        QTest::addColumn<QString>("row");
        QTest::addColumn<QStringList>("filters");
        const QStringList keys{"PEM key files (*.pem)", "All files (*)"};
        QTest::newRow("public key") << "public_key" << keys;
        QTest::newRow("private key") << "private_key" << keys;
        QTest::newRow("file to encrypt") << "file_to_encrypt" << QStringList{"All files (*)"};
        QTest::newRow("file to decrypt") << "file_to_decrypt"
                                         << QStringList{"Encrypted files (*.varq)", "All files (*)"};
    }

    void file_choosers() {
        QFETCH(QString, row);
        QFETCH(QStringList, filters);
        open();
        write_file("chosen.pem", "x");
        const QString path = QString::fromStdString(fs::absolute("chosen.pem").string());
        QStringList seen;
        QFileDialog::FileMode mode = QFileDialog::Directory;
        bool toolkit_chooser = false;  // a desktop's own chooser keeps a history of its own
        bool accept = true;
        on_file_dialog = [&](QFileDialog* chooser) {
            seen = chooser->nameFilters();
            mode = chooser->fileMode();
            toolkit_chooser = chooser->testOption(QFileDialog::DontUseNativeDialog);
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
        QVERIFY(toolkit_chooser);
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
