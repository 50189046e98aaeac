#include "window.h"

#include "format.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCoreApplication>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressDialog>
#include <QPushButton>
#include <QStatusBar>
#include <QUrl>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace varq {

namespace {

// Hands the events of the objects it watches to a function; returning true swallows the event.
struct event_hook : QObject {
    std::function<bool(QObject*, QEvent*)> on_event;
    event_hook(QObject* parent, std::function<bool(QObject*, QEvent*)> fn)
        : QObject(parent), on_event(std::move(fn)) {}
    bool eventFilter(QObject* watched, QEvent* event) override { return on_event(watched, event); }
};

struct window_state {
    window_options options;
    QWidget* window = nullptr;
    QLineEdit* public_key = nullptr;
    QLineEdit* private_key = nullptr;
    QLineEdit* file_to_encrypt = nullptr;
    QLineEdit* file_to_decrypt = nullptr;
    QStatusBar* status = nullptr;
    bool busy = false;  // a handler is running: clicks and the close control are not acted on
};

QString to_qt(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A path exactly as it stands in its field, in the file system's encoding.
std::string path_text(const QLineEdit* field) { return QFile::encodeName(field->text()).toStdString(); }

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
    dialog.exec();
}

bool ask(QWidget* parent, const std::string& question) {
    QMessageBox dialog(QMessageBox::Warning, parent->windowTitle(), to_qt(question),
                       QMessageBox::Yes | QMessageBox::No, parent);
    dialog.setTextFormat(Qt::PlainText);
    dialog.setDefaultButton(QMessageBox::No);
    dialog.setEscapeButton(QMessageBox::No);
    return dialog.exec() == QMessageBox::Yes;
}

// Progress of one piece of work, driven from the core's progress calls on this one thread. Quick work
// shows nothing; once the work has run for the delay a modal dialog shows how far it is and offers Cancel,
// and from then on the window keeps painting.
struct progress_meter {
    static constexpr int steps = 1000;  // the dialog's bar counts in tenths of a percent

    QWidget* parent;
    QString label;
    int delay_ms;
    QElapsedTimer clock;
    qint64 last_pump = 0;
    std::unique_ptr<QProgressDialog> dialog;

    bool step(std::uint64_t done, std::uint64_t total) {
        if (!clock.isValid()) clock.start();
        if (!dialog) {
            if (clock.elapsed() < delay_ms) return true;
            open();
        }
        dialog->setValue(total == 0 ? steps : static_cast<int>(std::min(done, total) * steps / total));
        if (qint64 now = clock.elapsed(); now - last_pump >= 15) {
            last_pump = now;
            QCoreApplication::processEvents();
        }
        return !dialog->wasCanceled();
    }

    void open() {
        dialog = std::make_unique<QProgressDialog>(parent);
        dialog->setObjectName("progress_dialog");
        auto* text = new QLabel(dialog.get());
        text->setTextFormat(Qt::PlainText);
        text->setText(label);
        dialog->setLabel(text);
        dialog->setWindowTitle(parent->windowTitle());
        dialog->setRange(0, steps);
        dialog->setAutoClose(false);
        dialog->setAutoReset(false);
        dialog->setWindowModality(Qt::ApplicationModal);
        dialog->setMinimumDuration(0);
        dialog->setMinimumWidth(420);
        dialog->show();
        last_pump = clock.elapsed();
        QCoreApplication::processEvents();
    }
};

using handler_fn = std::function<outcome(const inputs&, const hooks&)>;

// Runs one handler to its end and shows what it decided. `work` names long work on the status line when it
// is cancelled; `doing` labels its progress dialog.
void run(window_state& st, const handler_fn& handler, const QString& work = {}, const QString& doing = {}) {
    if (st.busy) return;
    st.busy = true;
    inputs in{path_text(st.public_key), path_text(st.private_key), path_text(st.file_to_encrypt),
              path_text(st.file_to_decrypt)};
    progress_meter meter{st.window, doing, st.options.progress_delay_ms, {}, 0, {}};
    hooks h{[&](std::string_view line) {
                st.options.print(line);
                st.status->showMessage(to_qt(line));
            },
            [&](std::uint64_t done, std::uint64_t total) { return meter.step(done, total); }};

    QApplication::setOverrideCursor(Qt::BusyCursor);
    outcome result;
    try {
        result = handler(in, h);
    } catch (const std::exception& e) {
        // Handlers catch the core's failures; this is the last resort for anything else.
        std::string line = "Failed: " + std::string(e.what());
        h.console(line);
        result = outcome{};
        result.box = message_box{box_icon::critical, line};
    }
    QApplication::restoreOverrideCursor();
    meter.dialog.reset();

    if (result.cancelled) st.status->showMessage(work + " cancelled; nothing was written.");
    if (result.keys) {
        st.public_key->setText(QFile::decodeName(QByteArray::fromStdString(result.keys->pub_filename)));
        st.private_key->setText(QFile::decodeName(QByteArray::fromStdString(result.keys->pri_filename)));
    }
    if (result.box) show_box(st.window, *result.box);
    st.busy = false;
    if (result.end) st.options.end_program();
}

// Opens the toolkit's dialog for choosing an existing file and puts the chosen path into `field`.
void choose_file(const window_state& st, QLineEdit* field, const QString& caption, const QString& filter) {
    if (st.busy) return;
    QString start;
    if (QFileInfo current(field->text()); !field->text().isEmpty() && current.exists()) start = current.absolutePath();
    QFileDialog dialog(st.window, caption, start, filter);
    dialog.setObjectName("file_chooser");
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        field->setText(dialog.selectedFiles().constFirst());
}

// The first local file among dropped data, or an empty text.
QString dropped_file(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls()) return {};
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) return url.toLocalFile();
    return {};
}

// A file dropped onto a field fills the field with its path; dropped text keeps the usual behaviour.
bool on_field_event(QObject* watched, QEvent* event) {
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
        return true;
    }
    default: return false;
    }
}

}  // namespace

void print_line(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::unique_ptr<QWidget> build_main_window(window_options options) {
    auto window = std::make_unique<QWidget>();
    auto st = std::make_shared<window_state>();
    st->options = std::move(options);
    st->window = window.get();
    window->setObjectName("main_window");
    window->setWindowTitle(to_qt(window_title()));

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(6);
    grid->setColumnStretch(1, 1);
    auto* field_hook = new event_hook(window.get(), on_field_event);
    auto add_row = [&](int row, const char* label, const char* key, const QString& caption, const QString& filter) {
        auto* field = new QLineEdit;
        field->setObjectName(key);
        field->setMinimumWidth(360);
        field->installEventFilter(field_hook);
        auto* chooser = new QPushButton(QStringLiteral("Browse..."));
        chooser->setObjectName(QString::fromLatin1(key) + "_chooser");
        chooser->setAutoDefault(false);
        QObject::connect(chooser, &QPushButton::clicked, window.get(),
                         [st, field, caption, filter] { choose_file(*st, field, caption, filter); });
        auto* text = new QLabel(QString::fromLatin1(label));
        text->setBuddy(field);
        grid->addWidget(text, row, 0);
        grid->addWidget(field, row, 1);
        grid->addWidget(chooser, row, 2);
        return field;
    };
    const QString keys = QStringLiteral("PEM key files (*.pem);;All files (*)");
    st->public_key = add_row(0, "Choose a public key file:", "public_key", "Choose a public key file", keys);
    st->private_key = add_row(1, "Choose a private key file:", "private_key", "Choose a private key file", keys);
    st->file_to_encrypt =
        add_row(2, "Choose a file to encrypt:", "file_to_encrypt", "Choose a file to encrypt", "All files (*)");
    st->file_to_decrypt = add_row(3, "Choose a file to decrypt:", "file_to_decrypt", "Choose a file to decrypt",
                                  "Encrypted files (*.varq);;All files (*)");

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    auto add_button = [&](const char* label, const char* key, std::function<void()> action) {
        auto* button = new QPushButton(QString::fromLatin1(label));
        button->setObjectName(key);
        button->setAutoDefault(false);
        QObject::connect(button, &QPushButton::clicked, window.get(), std::move(action));
        buttons->addWidget(button);
    };
    add_button("Generate keys", "generate_button", [st] {
        run(*st, [st](const inputs&, const hooks& h) {
            return on_generate_keys(h, [st](const std::string& question) {
                QApplication::restoreOverrideCursor();
                bool yes = ask(st->window, question);
                QApplication::setOverrideCursor(Qt::BusyCursor);
                return yes;
            });
        });
    });
    add_button("Encrypt", "encrypt_button",
               [st] { run(*st, on_encrypt, "Encryption", "Encrypting " + st->file_to_encrypt->text() + " ..."); });
    add_button("Decrypt", "decrypt_button",
               [st] { run(*st, on_decrypt, "Decryption", "Decrypting " + st->file_to_decrypt->text() + " ..."); });
    add_button("Help", "help_button", [st] {
        run(*st, [st](const inputs&, const hooks&) { return printinstructions(version, st->options.publisher_url); });
    });
    add_button("Exit", "exit_button", [st] { run(*st, [](const inputs&, const hooks&) { return on_exit(); }); });
    buttons->addStretch(1);

    st->status = new QStatusBar;
    st->status->setObjectName("status_line");
    st->status->setSizeGripEnabled(false);

    auto* rows = new QVBoxLayout;
    rows->setContentsMargins(6, 12, 6, 0);
    rows->setSpacing(12);
    rows->addLayout(grid);
    rows->addLayout(buttons);
    auto* outer = new QVBoxLayout(window.get());
    outer->setContentsMargins(6, 0, 6, 0);  // the status line's text lines up with the labels
    outer->setSpacing(4);
    outer->addLayout(rows);
    outer->addStretch(1);
    outer->addWidget(st->status);

    // The close control ends the program like "Exit"; while a handler runs it is not acted on.
    window->installEventFilter(new event_hook(window.get(), [st](QObject* watched, QEvent* event) {
        if (watched != st->window || event->type() != QEvent::Close) return false;
        if (st->busy) {
            event->ignore();
            return true;
        }
        st->options.end_program();
        return false;
    }));

    window->resize(760, window->sizeHint().height());
    return window;
}

}  // namespace varq
