#include "window.h"

#include <varq/format.h>

#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QInputDialog>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QMimeData>
#include <QPalette>
#include <QProgressDialog>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QStatusBar>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

namespace varq {

namespace {

// Hands the events of the objects it watches to a function; returning true swallows the event.
struct event_hook : QObject {
    std::function<bool(QObject*, QEvent*)> on_event;
    event_hook(QObject* parent, std::function<bool(QObject*, QEvent*)> fn) : QObject(parent), on_event(std::move(fn)) {}
    bool eventFilter(QObject* watched, QEvent* event) override { return on_event(watched, event); }
};

// One line of text that gives up its middle, not its end, when it does not fit, so that a long path keeps
// its file name. The whole line is in the tooltip and the accessible description.
struct status_line : QLabel {
    QString line;

    status_line() {
        setTextFormat(Qt::PlainText);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);  // never widens the window
    }

    void show_line(const QString& text) {
        line = text;
        setToolTip(text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNoWrap));
        setAccessibleDescription(text);
        fit();
    }

    void fit() { setText(fontMetrics().elidedText(line, Qt::ElideMiddle, contentsRect().width())); }

    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        fit();
    }
};

QString to_qt(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The note under a key field. A fingerprint is never cut: where the row is too narrow for its 16 groups on
// one line, they go on two lines of 8, aligned in the fixed-width font, and the row never gets narrower than
// that. Any other note keeps to one line and gives up its middle, with the whole text in the tooltip. The
// row is as high as a fingerprint needs at its width, whatever it shows, so that a note that appears or
// changes never moves the rows below it. A key on a token has the token's name before its fingerprint, in
// place of the word "Fingerprint", cut short where the row has no room for it whole.
struct key_note_line : QLabel {
    QString line;        // the whole note, also its accessible description
    QStringList groups;  // a fingerprint's 16 groups of four digits; empty for any other note
    QString token;       // the label of the token that holds the key; empty for a key file
    bool dim = false;    // the note stands in for a missing one
    int lines = 0;       // the lines of the fingerprint's form at this width
    QFont normal_font;

    key_note_line() : normal_font(font()) {
        setTextFormat(Qt::PlainText);
        setAlignment(Qt::AlignLeft | Qt::AlignTop);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);  // never widens the window beyond its minimum
        setMinimumWidth(fingerprint_width(8) + 2);
        set_lines(1);
    }

    static QFont fixed_font() { return QFontDatabase::systemFont(QFontDatabase::FixedFont); }
    static QString lead() { return to_qt(fingerprint_lead); }

    // How wide the lead and `count` groups are in the fixed-width font.
    int fingerprint_width(int count) const {
        QStringList sample;
        for (int i = 0; i < count; ++i) sample << QStringLiteral("0000");
        return QFontMetrics(fixed_font(), this).horizontalAdvance(lead() + sample.join(u' '));
    }

    void set_lines(int n) {
        if (n == lines) return;
        lines = n;
        const int spacing =
            std::max(QFontMetrics(fixed_font(), this).lineSpacing(), QFontMetrics(normal_font, this).lineSpacing());
        setFixedHeight(n * spacing + 2);
    }

    void show_note(const QString& text, const QString& fingerprint, bool dimmed, const QString& on_token = {}) {
        QStringList split = fingerprint.split(u' ');
        if (fingerprint.isEmpty() || !text.endsWith(lead() + fingerprint) || split.size() != 16) split.clear();
        if (text == line && split == groups && on_token == token && dimmed == dim)
            return;  // keeps a selection the user made
        line = text;
        groups = split;
        token = on_token;
        dim = dimmed;
        setFont(groups.isEmpty() ? normal_font : fixed_font());
        setForegroundRole(dim ? QPalette::PlaceholderText : QPalette::WindowText);
        setToolTip(text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNoWrap));
        setAccessibleDescription(text);
        fit();
    }

    // What the fingerprint's first line starts with: "On token 'NAME': " for a key on a token, its name cut
    // short to the room the groups leave, or the usual lead where even a short name does not fit.
    QString first_lead() const {
        if (token.isEmpty()) return lead();
        const QFontMetrics fm(fixed_font(), this);
        const int room = contentsRect().width() - fm.horizontalAdvance(groups.mid(0, lines == 1 ? 16 : 8).join(u' '));
        const QString name =
            fm.elidedText(token, Qt::ElideRight, room - fm.horizontalAdvance(QStringLiteral("On token '': ")));
        const QString named = "On token '" + name + "': ";
        return name.isEmpty() || fm.horizontalAdvance(named) > room ? lead() : named;
    }

    void fit() {
        if (groups.isEmpty()) {
            setText(fontMetrics().elidedText(line, Qt::ElideMiddle, contentsRect().width()));
            return;
        }
        const QString first = first_lead();
        if (lines == 1)
            setText(first + groups.join(u' '));
        else  // the second line starts under the first group
            setText(first + groups.mid(0, 8).join(u' ') + u'\n' + QString(first.size(), u' ') +
                    groups.mid(8).join(u' '));
    }

    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        set_lines(fingerprint_width(16) <= contentsRect().width() ? 1 : 2);
        fit();
    }
};

// Two identities of one file, unchanged between them.
bool same_file(const file_identity& a, const file_identity& b) { return a.known && a == b; }

// A key field with its note. The key file is read on a worker thread, one read at a time per row; a field
// that changes while a read runs is read again once it ends, and only the latest request's note is shown.
struct key_row {
    QLineEdit* field = nullptr;
    key_note_line* note = nullptr;
    bool private_key = false;
    std::uint64_t asked = 0;  // the number of the latest request
    std::uint64_t shown = 0;  // the number of the request whose note is shown; 0 while none is
    QString shown_for;        // the field's text that the shown note belongs to
    key_note current;         // what the note says, when `shown` is the latest request
    bool reading = false;     // a worker is reading the key file
    bool again = false;       // the field changed while it read
};

// The fingerprint of a protected private key that its passphrase opened in this window, with the file it
// belongs to. The file is the key, whatever name the field gives it: a relative or an absolute path, a link
// or another hard link name all show the fingerprint, while a file rewritten or replaced since shows none.
// Nothing else of the key or its passphrase is kept.
struct opened_key {
    file_identity file;
    std::string fingerprint;
};

// Where workers hand their results to the window's thread. The receiver is null once the window is gone,
// and the lock keeps it from going while a result is handed over.
struct mailbox {
    std::mutex lock;
    QObject* receiver = nullptr;
};

struct window_state {
    window_options options;
    QMainWindow* window = nullptr;
    QLineEdit* public_key = nullptr;
    QLineEdit* private_key = nullptr;
    QLineEdit* file_to_encrypt = nullptr;
    QLineEdit* file_to_decrypt = nullptr;
    key_row public_row;
    key_row private_row;
    std::optional<opened_key> opened;  // for the private key field
    std::shared_ptr<mailbox> mail = std::make_shared<mailbox>();
    status_line* status = nullptr;
    QString last_folder;  // of the file chosen last through any Browse button; kept only while the program runs
    bool busy = false;    // a handler is running: clicks and the close control are not acted on
};

// A path exactly as it stands in its field, in the file system's encoding.
std::string path_text(const QLineEdit* field) { return QFile::encodeName(field->text()).toStdString(); }

// Overwrites a passphrase's characters before letting them go. Only this holder's buffer is wiped: a shared
// buffer is copied first by data(), so callers keep a passphrase in one QString for as short a time as they can.
void wipe(QString& s) {
    if (!s.isEmpty()) OPENSSL_cleanse(s.data(), static_cast<std::size_t>(s.size()) * sizeof(QChar));
    s.clear();
}

void wipe(QByteArray& s) {
    if (!s.isEmpty()) OPENSSL_cleanse(s.data(), static_cast<std::size_t>(s.size()));
    s.clear();
}

// Shows a note under a key field, and tells a screen reader through the field itself. `number` is the
// request the note answers, 0 for a note that stands in while the key file is read.
void show_key_note(key_row& row, std::uint64_t number, key_note kn, bool dim = false) {
    row.shown = number;
    row.shown_for = number == 0 ? QString() : row.field->text();
    row.current = std::move(kn);
    const QString text = to_qt(row.current.text);
    row.note->show_note(text, to_qt(row.current.fingerprint), dim, to_qt(escaped_text(row.current.token)));
    row.field->setAccessibleDescription(text);
}

void read_note(window_state& st, key_row& row);

// A worker's note for request `number`, on the window's thread.
void note_read(window_state& st, key_row& row, std::uint64_t number, key_note kn, const file_identity& file) {
    row.reading = false;
    if (number == row.asked) {
        // Not for a key on a token: the handle file stays the same when another token of the same name is put in
        // place of the one that was opened, and only a fingerprint read from the token present is shown.
        const bool opened =
            row.private_key && kn.is_protected && kn.token.empty() && st.opened && same_file(st.opened->file, file);
        if (opened) {
            kn.fingerprint = st.opened->fingerprint;
            kn.text = std::string(fingerprint_lead) + kn.fingerprint;
        }
        show_key_note(row, number, std::move(kn));
    }
    if (row.again) {
        row.again = false;
        read_note(st, row);
    }
}

// Asks for the note of the key file the field names now. An empty field needs no reading.
void read_note(window_state& st, key_row& row) {
    const std::uint64_t number = ++row.asked;
    if (row.field->text().isEmpty()) {
        row.again = false;
        show_key_note(row, number, key_note{"No key file chosen", {}, false, {}}, true);
        return;
    }
    if (row.reading) {
        row.again = true;
        return;
    }
    row.reading = true;
    if (row.shown_for != row.field->text()) {
        // Another file's note would mislead while this one is read; a slow read says so.
        show_key_note(row, 0, {});
        QTimer::singleShot(300, row.note, [&row, number] {
            if (row.reading && row.asked == number)
                row.note->show_note(QStringLiteral("Reading the key file..."), {}, true);
        });
    }
    QThreadPool::globalInstance()->start([mail = st.mail, describe = st.options.describe_key, state = &st,
                                          private_key = row.private_key, number, path = path_text(row.field)] {
        key_note kn;
        try {
            kn = describe(path, private_key);
        } catch (const std::exception& e) {
            kn = key_note{failure_text(e), {}, false, {}};
        } catch (...) {
            kn = key_note{"The key file could not be read", {}, false, {}};
        }
        const file_identity file = identify_file(path);
        // The pool's threads outlive the read, and may outlive the program's own end: OpenSSL's state for
        // this thread (its error queue, for one) goes now rather than with the thread.
        OPENSSL_thread_stop();
        std::lock_guard hold(mail->lock);
        if (mail->receiver == nullptr) return;  // the window is gone
        QMetaObject::invokeMethod(
            mail->receiver,
            [state, private_key, number, kn = std::move(kn), file]() mutable {
                note_read(*state, private_key ? state->private_row : state->public_row, number, std::move(kn), file);
            },
            Qt::QueuedConnection);
    });
}

// The key files may have changed on disk, by the window's own work or otherwise.
void show_notes(window_state& st) {
    read_note(st, st.public_row);
    read_note(st, st.private_row);
}

// The passphrase of a protected key or the PIN of a token, asked for in the window's dialog and handed over as
// UTF-8.
passphrase_fn passphrase_asker(window_state& st) {
    return [&st](const std::string& prompt, asked_secret what, secret_string& out) {
        QApplication::restoreOverrideCursor();
        QString answer;
        const bool given =
            st.options.ask_passphrase(st.window, {st.window->windowTitle(), to_qt(prompt), what}, answer);
        QApplication::setOverrideCursor(Qt::BusyCursor);
        if (given) {
            QByteArray bytes = answer.toUtf8();
            out.assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
            wipe(bytes);
        }
        wipe(answer);
        return given;
    };
}

QMessageBox::Icon to_qt(box_icon icon) {
    switch (icon) {
    case box_icon::warning: return QMessageBox::Warning;
    case box_icon::critical: return QMessageBox::Critical;
    case box_icon::information: break;
    }
    return QMessageBox::Information;
}

void show_box(QWidget* parent, const message_box& box) {
    QMessageBox dialog(to_qt(box.icon), parent->windowTitle(), to_qt(box.text), QMessageBox::Ok, parent);
    dialog.setTextFormat(Qt::PlainText);  // a path is never taken for markup
    if (auto* text = dialog.findChild<QLabel*>(QStringLiteral("qt_msgbox_label")); text != nullptr && box.columns) {
        text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        // The box wraps any text wider than half the screen; text in columns keeps its lines whole.
        int widest = 0;
        for (const QString& line : dialog.text().split(u'\n'))
            widest = std::max(widest, text->fontMetrics().horizontalAdvance(line));
        text->setMinimumWidth(widest + text->contentsMargins().left() + text->contentsMargins().right() + 2);
    }
    dialog.exec();
}

bool ask(QWidget* parent, const std::string& question) {
    QMessageBox dialog(QMessageBox::Warning, parent->windowTitle(), to_qt(question), QMessageBox::Yes | QMessageBox::No,
                       parent);
    dialog.setTextFormat(Qt::PlainText);
    dialog.setDefaultButton(QMessageBox::No);
    dialog.setEscapeButton(QMessageBox::No);
    return dialog.exec() == QMessageBox::Yes;
}

// Progress of one piece of work, driven from the core's progress calls on this one thread. Quick work
// shows nothing; once the work has run for the delay a modal dialog shows how far it is, how fast it goes
// and how long it has left, and offers Cancel; from then on the window keeps painting. Once every byte is
// done, the output still goes to disk, which may take a while that no speed foretells: the dialog says so.
struct progress_meter {
    static constexpr int steps = 1000;  // the dialog's bar counts in tenths of a percent

    QWidget* parent;
    QString label;  // what is being done, the first line of the dialog's text
    QString name;   // the dialog's accessible name
    int delay_ms;
    QElapsedTimer clock{};
    qint64 last_pump = 0;
    qint64 last_estimate = 0;
    std::unique_ptr<QProgressDialog> dialog{};
    QLabel* text = nullptr;
    bool writing = false;  // every byte is done; the output is being written to disk

    bool step(std::uint64_t done, std::uint64_t total) {
        if (!clock.isValid()) clock.start();
        if (!dialog) {
            if (clock.elapsed() < delay_ms) return true;
            open();
        }
        dialog->setValue(total == 0 ? steps : static_cast<int>(std::min(done, total) * steps / total));
        const qint64 now = clock.elapsed();
        const bool now_writing = done >= total && !writing;
        if (now_writing) {
            writing = true;
            text->setText(label + u'\n' + to_qt(progress_writing));
        } else if (!writing && now - last_estimate >= 500) {
            last_estimate = now;
            std::string estimate = progress_estimate(done, total, static_cast<std::uint64_t>(now));
            if (!estimate.empty()) text->setText(label + u'\n' + to_qt(estimate));
        }
        if (now_writing || now - last_pump >= 15) {  // the wait for the disk starts once this is on screen
            last_pump = now;
            QCoreApplication::processEvents();
        }
        return !dialog->wasCanceled();
    }

    void open() {
        dialog = std::make_unique<QProgressDialog>(parent);
        dialog->setObjectName("progress_dialog");
        dialog->setAccessibleName(name);
        text = new QLabel(dialog.get());
        text->setTextFormat(Qt::PlainText);
        text->setText(label + u'\n' + QStringLiteral("Estimating the time left..."));
        dialog->setLabel(text);
        dialog->setWindowTitle(parent->windowTitle());
        dialog->setRange(0, steps);
        dialog->setAutoClose(false);
        dialog->setAutoReset(false);
        dialog->setWindowModality(Qt::ApplicationModal);
        dialog->setMinimumDuration(0);
        dialog->setMinimumWidth(std::min(420, parent->screen()->availableGeometry().width() - 40));
        dialog->show();
        last_pump = clock.elapsed();
        QCoreApplication::processEvents();
    }
};

using handler_fn = std::function<outcome(const inputs&, const hooks&)>;

// Runs one handler to its end and shows what it decided. `work` names long work on the status line when it
// is cancelled and names its progress dialog; `doing` labels that dialog.
void run(window_state& st, const handler_fn& handler, const QString& work = {}, const QString& doing = {}) {
    if (st.busy) return;
    st.busy = true;
    inputs in{path_text(st.public_key), path_text(st.private_key), path_text(st.file_to_encrypt),
              path_text(st.file_to_decrypt)};
    const QString private_key = st.private_key->text();
    const QString name = work.isEmpty() ? QStringLiteral("Progress") : work + " progress";
    progress_meter meter{.parent = st.window, .label = doing, .name = name, .delay_ms = st.options.progress_delay_ms};
    hooks h{[&](std::string_view line) {
                st.options.print(line);
                st.status->show_line(to_qt(line));
            },
            [&](std::uint64_t done, std::uint64_t total) { return meter.step(done, total); }};

    QApplication::setOverrideCursor(Qt::BusyCursor);
    outcome result;
    try {
        result = handler(in, h);
    } catch (const std::exception& e) {
        // Handlers catch the core's failures; this is the last resort for anything else.
        std::string line = "Failed: " + failure_text(e);
        h.console(line);
        result = outcome{};
        result.box = message_box{box_icon::critical, line};
    }
    QApplication::restoreOverrideCursor();
    meter.dialog.reset();

    if (result.stopped) st.status->show_line(work + " cancelled; nothing was written.");
    if (result.status) st.status->show_line(to_qt(*result.status));
    if (result.opened_key_fingerprint && st.private_key->text() == private_key)
        st.opened = opened_key{result.opened_key_file, *result.opened_key_fingerprint};
    if (result.keys) {
        st.public_key->setText(QFile::decodeName(QByteArray::fromStdString(result.keys->pub_filename)));
        st.private_key->setText(QFile::decodeName(QByteArray::fromStdString(result.keys->pri_filename)));
    }
    if (result.box) {
        show_box(st.window, *result.box);
        // Keys go back to the window, and with them its shortcuts, even where no window manager hands
        // the focus back once the box is gone.
        st.window->activateWindow();
    }
    show_notes(st);
    st.busy = false;
    if (result.end) st.options.end_program();
}

// Asks for a file for `field` and puts the chosen path into it. The chooser opens in the folder of the
// field's file, or else in the folder of the file chosen last in any row.
void choose_file(window_state& st, QLineEdit* field, file_request request) {
    if (st.busy) return;
    if (QFileInfo current(field->text()); !field->text().isEmpty() && current.exists())
        request.folder = current.absolutePath();
    else
        request.folder = st.last_folder.isEmpty() ? QDir::currentPath() : st.last_folder;
    const QString chosen = st.options.choose_file(st.window, request);
    if (chosen.isEmpty()) return;
    field->setText(chosen);
    st.last_folder = QFileInfo(chosen).absolutePath();
}

// The first local file among dropped data, or an empty text.
QString dropped_file(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls()) return {};
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) return url.toLocalFile();
    return {};
}

// A file dropped onto a field fills the field with its path; dropped text keeps the usual behaviour. Of
// several files the first is kept, and the status line says so.
bool on_field_event(window_state& st, QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto* drag = static_cast<QDropEvent*>(event);
        if (dropped_file(drag->mimeData()).isEmpty()) return false;
        drag->acceptProposedAction();
        return true;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        QString path = dropped_file(drop->mimeData());
        if (path.isEmpty()) return false;
        static_cast<QLineEdit*>(watched)->setText(path);
        drop->acceptProposedAction();
        if (drop->mimeData()->urls().size() > 1)
            st.status->show_line("Each field takes one file; kept " +
                                 to_qt(quoted(QFile::encodeName(path).toStdString())) + ".");
        return true;
    }
    default: return false;
    }
}

// The toolkit's file dialog keeps its own history and last folder in a settings file. The program keeps no
// settings, so the toolkit's settings files are looked for where none can be read or made (and the file
// dialog is always the toolkit's, see open_file_dialog).
void keep_no_settings() {
    for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        for (QSettings::Scope scope : {QSettings::UserScope, QSettings::SystemScope})
            QSettings::setPath(format, scope, QStringLiteral("/dev/null"));
}

// The key fields' context menu: the usual editing entries, then copying the fingerprint and, for the private
// key, its protection. The chosen work runs once the menu has closed.
void show_key_menu(const std::shared_ptr<window_state>& st, QLineEdit* field, bool private_key, QPoint at) {
    if (st->busy) return;
    std::unique_ptr<QMenu> menu(field->createStandardContextMenu());
    menu->setObjectName(field->objectName() + "_menu");
    // The note as last read for the field's text; the work itself checks the key file again.
    const key_row& row = private_key ? st->private_row : st->public_row;
    const key_note kn = row.shown != 0 && row.shown_for == field->text() ? row.current : key_note{};
    std::function<void()> chosen;
    auto add = [&](const char* text, const char* key, bool enabled, std::function<void()> work) {
        QAction* action = menu->addAction(QString::fromLatin1(text));
        action->setObjectName(key);
        action->setEnabled(enabled);
        QObject::connect(action, &QAction::triggered, menu.get(), [&chosen, work] { chosen = work; });
    };
    menu->addSeparator();
    add("Copy fingerprint", "copy_fingerprint", !kn.fingerprint.empty(),
        [fingerprint = to_qt(kn.fingerprint)] { QGuiApplication::clipboard()->setText(fingerprint); });
    if (private_key) {
        auto change = [st](protection_change what) {
            return [st, what] {
                run(*st, [st, what](const inputs& in, const hooks&) {
                    return on_change_protection(in.private_key, what, passphrase_asker(*st));
                });
            };
        };
        // A key on a token has no passphrase: the token's PIN guards it, and only the token's own tools change that.
        const bool on_token = !kn.token.empty();
        const bool plain = !kn.is_protected && !kn.fingerprint.empty() && !on_token;
        const bool locked = kn.is_protected && !on_token;
        add("Protect with a passphrase...", "protect_key", plain, change(protection_change::protect));
        add("Change passphrase...", "change_passphrase", locked, change(protection_change::change));
        add("Remove passphrase...", "remove_passphrase", locked, change(protection_change::remove));
    }
    menu->exec(field->mapToGlobal(at));
    menu.reset();
    if (chosen) chosen();
}

// One row of the grid: a label, a path field and its Browse button; for a key file, a note below the field.
struct path_row {
    const char* label;   // exactly as the window shows it
    const char* key;     // the field's object name; the button's is the same with "_chooser", the note's "_note"
    const char* what;    // the file the row holds, as "public key file"
    const char* filter;  // the chooser's name filters
    enum { no_key, public_key, private_key } holds = no_key;
};

// Adds the row at `row` and moves `row` past it. A key row (given `keys`) gets a note below its field.
QLineEdit* add_path_row(const std::shared_ptr<window_state>& st, QGridLayout* grid, int& row, const path_row& r,
                        key_row* keys = nullptr) {
    const QString what = QString::fromLatin1(r.what);
    auto* field = new QLineEdit;
    field->setObjectName(r.key);
    field->setMinimumWidth(200);
    field->installEventFilter(
        new event_hook(field, [st](QObject* watched, QEvent* event) { return on_field_event(*st, watched, event); }));
    auto* chooser = new QPushButton(QStringLiteral("Browse..."));
    chooser->setObjectName(QString::fromLatin1(r.key) + "_chooser");
    chooser->setAutoDefault(true);  // Enter presses it like Space
    chooser->setAccessibleName("Browse for the " + what);
    chooser->setAccessibleDescription("Opens a dialog to choose the " + what);
    chooser->setToolTip("Choose the " + what);
    file_request request{"Choose a " + what, {}, QString::fromLatin1(r.filter)};
    QObject::connect(chooser, &QPushButton::clicked, st->window,
                     [st, field, request] { choose_file(*st, field, request); });
    auto* text = new QLabel(QString::fromLatin1(r.label));
    text->setBuddy(field);
    grid->addWidget(text, row, 0);
    grid->addWidget(field, row, 1);
    grid->addWidget(chooser, row, 2);
    ++row;
    if (keys != nullptr) {
        const bool private_key = r.holds == path_row::private_key;
        auto* shown = new key_note_line;
        shown->setObjectName(QString::fromLatin1(r.key) + "_note");
        shown->setTextInteractionFlags(Qt::TextSelectableByMouse);  // to copy it; not a stop for Tab
        shown->setAccessibleName("Fingerprint of the " + what);
        grid->addWidget(shown, row++, 0, 1, 3);  // the whole width: a fingerprint is a long line
        keys->field = field;
        keys->note = shown;
        keys->private_key = private_key;
        QObject::connect(field, &QLineEdit::textChanged, shown, [st, keys] { read_note(*st, *keys); });
        field->setContextMenuPolicy(Qt::CustomContextMenu);
        QObject::connect(field, &QWidget::customContextMenuRequested, st->window,
                         [st, field, private_key](QPoint at) { show_key_menu(st, field, private_key, at); });
        read_note(*st, *keys);
    }
    return field;
}

// A push button of the bottom row. `label` marks its mnemonic with '&', which only underlines a letter:
// the visible and accessible text is the label without it.
QPushButton* add_button(QBoxLayout* row, QWidget* window, const char* label, const char* key,
                        std::function<void()> action) {
    auto* button = new QPushButton(QString::fromLatin1(label));
    button->setObjectName(key);
    button->setAutoDefault(true);  // Enter presses it like Space
    QObject::connect(button, &QPushButton::clicked, window, std::move(action));
    row->addWidget(button);
    return button;
}

// Opens at a comfortable size, but never larger than the screen's free area at whatever scale it is shown.
void fit_to_screen(QMainWindow* window) {
    const int height = window->sizeHint().height();
    const QScreen* screen = window->screen();
    if (screen == nullptr) {
        window->resize(760, height);
        return;
    }
    const QRect room = screen->availableGeometry();
    const QSize frame(16, 40);  // the window manager's frame, unknown until the window is shown
    const QSize size = QSize(760, height).boundedTo(room.size() - frame).expandedTo(window->minimumSizeHint());
    window->resize(size);
    window->move(room.x() + std::max(0, (room.width() - frame.width() - size.width()) / 2),
                 room.y() + std::max(0, (room.height() - frame.height() - size.height()) / 2));
}

// The window's state, tied to `window`.
std::shared_ptr<window_state> make_state(QMainWindow* window, window_options options) {
    auto st = std::make_shared<window_state>();
    st->options = std::move(options);
    st->window = window;
    window->setObjectName("main_window");
    // Workers that read key files hand their notes to the window while it exists.
    st->mail->receiver = window;
    QObject::connect(window, &QObject::destroyed, [mail = st->mail] {
        std::lock_guard hold(mail->lock);
        mail->receiver = nullptr;
    });
    return st;
}

// The grid of the four path rows, the key rows first.
QGridLayout* add_path_rows(const std::shared_ptr<window_state>& st) {
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(6);
    grid->setColumnStretch(1, 1);
    int row = 0;
    st->public_key = add_path_row(st, grid, row,
                                  {"Choose a public key file:", "public_key", "public key file",
                                   "PEM key files (*.pem);;All files (*)", path_row::public_key},
                                  &st->public_row);
    st->private_key = add_path_row(st, grid, row,
                                   {"Choose a private key file:", "private_key", "private key file",
                                    "PEM key files (*.pem);;All files (*)", path_row::private_key},
                                   &st->private_row);
    st->file_to_encrypt = add_path_row(
        st, grid, row, {"Choose a file to encrypt:", "file_to_encrypt", "file to encrypt", "All files (*)"});
    st->file_to_decrypt = add_path_row(
        st, grid, row,
        {"Choose a file to decrypt:", "file_to_decrypt", "file to decrypt", "Encrypted files (*.varq);;All files (*)"});
    return grid;
}

// What the buttons of the bottom row do.
void click_generate_keys(const std::shared_ptr<window_state>& st) {
    run(*st, [st](const inputs&, const hooks& h) {
        return on_generate_keys(h, [st](const std::string& question) {
            QApplication::restoreOverrideCursor();
            bool yes = ask(st->window, question);
            QApplication::setOverrideCursor(Qt::BusyCursor);
            return yes;
        });
    });
}

void click_encrypt(const std::shared_ptr<window_state>& st) {
    run(*st, on_encrypt, "Encryption", "Encrypting " + st->file_to_encrypt->text() + " ...");
}

void click_decrypt(const std::shared_ptr<window_state>& st) {
    run(
        *st, [st](const inputs& in, const hooks& h) { return on_decrypt(in, h, passphrase_asker(*st)); }, "Decryption",
        "Decrypting " + st->file_to_decrypt->text() + " ...");
}

void click_help(const std::shared_ptr<window_state>& st) {
    run(*st, [st](const inputs&, const hooks&) { return printinstructions(version, st->options.publisher_url); });
}

void click_exit(const std::shared_ptr<window_state>& st) {
    run(*st, [](const inputs&, const hooks&) { return on_exit(); });
}

// A button of the bottom row (see add_button), and the key that presses it from anywhere in the window.
struct button_row_entry {
    const char* label;
    const char* key;
    void (*action)(const std::shared_ptr<window_state>&);
    QKeySequence shortcut;  // none when empty
};

// The bottom row of buttons.
QHBoxLayout* add_buttons(const std::shared_ptr<window_state>& st) {
    const std::array<button_row_entry, 5> entries{{
        {"&Generate keys", "generate_button", click_generate_keys, {}},
        {"&Encrypt", "encrypt_button", click_encrypt, {}},
        {"&Decrypt", "decrypt_button", click_decrypt, {}},
        {"&Help", "help_button", click_help, QKeySequence(Qt::Key_F1)},
        {"E&xit", "exit_button", click_exit, QKeySequence(Qt::CTRL | Qt::Key_Q)},
    }};
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    QWidget* w = st->window;
    for (const button_row_entry& e : entries) {
        QPushButton* button = add_button(buttons, w, e.label, e.key, [st, action = e.action] { action(st); });
        if (!e.shortcut.isEmpty())
            QObject::connect(new QShortcut(e.shortcut, w), &QShortcut::activated, button, &QPushButton::click);
    }
    buttons->addStretch(1);
    return buttons;
}

// The status line at the foot of the window.
void add_status_line(window_state& st) {
    st.status = new status_line;
    st.status->setObjectName("status_line");
    st.status->setContentsMargins(8, 0, 0, 0);  // its text lines up with the labels above
    st.window->statusBar()->setSizeGripEnabled(false);
    st.window->statusBar()->addWidget(st.status, 1);
}

// The close control ends the program like "Exit"; while a handler runs it is not acted on.
void end_on_close(const std::shared_ptr<window_state>& st) {
    st->window->installEventFilter(new event_hook(st->window, [st](QObject* watched, QEvent* event) {
        if (watched != st->window || event->type() != QEvent::Close) return false;
        if (st->busy) {
            event->ignore();
            return true;
        }
        st->options.end_program();
        return false;
    }));
}

}  // namespace

QString open_file_dialog(QWidget* parent, const file_request& request) {
    QFileDialog dialog(parent, request.caption, request.folder, request.filter);
    dialog.setObjectName("file_chooser");
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // The desktop's own chooser (GTK's, KDE's, a portal's) keeps a history and a last folder of its own, out of
    // the reach of keep_no_settings: the toolkit's chooser is used, whose settings lead nowhere.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        return dialog.selectedFiles().constFirst();
    return {};
}

bool passphrase_dialog(QWidget* parent, const passphrase_request& request, QString& out) {
    QInputDialog dialog(parent);
    dialog.setObjectName("passphrase_dialog");
    dialog.setWindowTitle(request.caption);
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setTextEchoMode(QLineEdit::Password);
    dialog.setLabelText(request.label);
    if (auto* label = dialog.findChild<QLabel*>(); label != nullptr) label->setTextFormat(Qt::PlainText);
    if (auto* edit = dialog.findChild<QLineEdit*>(); edit != nullptr)
        edit->setAccessibleName(request.what == asked_secret::pin ? "PIN" : "Passphrase");
    const bool given = dialog.exec() == QDialog::Accepted;
    if (given) out = dialog.textValue();
    // The dialog's field lets its copy go; the freed memory of its earlier states is beyond reach.
    dialog.setTextValue(QString());
    return given;
}

std::unique_ptr<QMainWindow> build_main_window(window_options options) {
    keep_no_settings();
    auto window = std::make_unique<QMainWindow>();
    const std::shared_ptr<window_state> st = make_state(window.get(), std::move(options));
    window->setWindowTitle(to_qt(window_title()));
    auto* central = new QWidget;
    window->setCentralWidget(central);

    QGridLayout* grid = add_path_rows(st);
    QHBoxLayout* buttons = add_buttons(st);
    auto* rows = new QVBoxLayout(central);
    rows->setContentsMargins(12, 12, 12, 6);
    rows->setSpacing(12);
    rows->addLayout(grid);
    rows->addLayout(buttons);
    rows->addStretch(1);

    add_status_line(*st);
    end_on_close(st);
    fit_to_screen(window.get());
    return window;
}

}  // namespace varq
