// The main window: four path fields with their file choosers, five buttons and a status line.
#pragma once

#include "handlers.h"

#include <QMainWindow>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

class QWidget;

namespace varq {

// What a file chooser is asked for: its caption, the folder it opens in and its name filters.
struct file_request {
    QString caption;
    QString folder;
    QString filter;  // "PEM key files (*.pem);;All files (*)"
};

// Opens the toolkit's dialog for choosing an existing file; returns the chosen path, or an empty text
// when the user cancels.
QString open_file_dialog(QWidget* parent, const file_request& request);

// What a passphrase dialog is asked for: its title, the label that names the key file or the token, and
// what is asked, which names the field for screen readers ("Passphrase" or "PIN").
struct passphrase_request {
    QString caption;
    QString label;
    asked_secret what = asked_secret::passphrase;
};

// Asks for a passphrase in a modal dialog that hides what is typed. Puts the answer into `out` and returns
// true, or returns false when the user cancels. The dialog's own copy is cleared before it returns.
bool passphrase_dialog(QWidget* parent, const passphrase_request& request, QString& out);

struct window_options {
    // Ends the program with status 0: QCoreApplication::exit(0) in the program, a recorder in tests.
    std::function<void()> end_program;
    // Where console lines go besides the status line.
    std::function<void(std::string_view)> print = print_line;
    // How long a piece of work runs before its progress dialog appears.
    int progress_delay_ms = 500;
    std::string publisher_url = std::string(varq::publisher_url());
    // How a Browse button asks for a file.
    std::function<QString(QWidget* parent, const file_request&)> choose_file = open_file_dialog;
    // How the passphrase of a protected private key is asked for.
    std::function<bool(QWidget* parent, const passphrase_request&, QString& out)> ask_passphrase = passphrase_dialog;
    // What a key field's note says about the file the field names. Reading a key file may take a moment, so
    // this runs on a worker thread, never on the window's; only the answer for the field's latest text is shown.
    std::function<key_note(const std::string& path, bool private_key)> describe_key = describe_key_file;
};

// Builds the window with empty fields, sized to fit the available screen. Widgets carry object names by
// role: the fields "public_key", "private_key", "file_to_encrypt", "file_to_decrypt"; their choosers the
// same with "_chooser"; the buttons "generate_button", "encrypt_button", "decrypt_button", "help_button",
// "exit_button"; the status line "status_line", a label whose accessible description holds the whole line.
// Under each key field a selectable note, "public_key_note" and "private_key_note", shows the fingerprint
// of the key file the field names (also the field's accessible description), whole at any width: on two
// lines of 8 groups where one line is too narrow. An empty field's note says, dimmed, that no key file is
// chosen; a path with nothing at it, that it does not exist. A protected private key shows its fingerprint
// once its passphrase has opened it in this window (to decrypt, or to protect it or change its passphrase),
// as long as the field names that same file (device and inode, unchanged since), by whatever path. A token
// key handle shows the token's name and the fingerprint read from the token there, without a PIN. The key
// fields' context menus
// ("public_key_menu", "private_key_menu") copy the fingerprint and protect, change or remove the private
// key's passphrase (never a token key's: its PIN is the token's).
std::unique_ptr<QMainWindow> build_main_window(window_options options);

}  // namespace varq
