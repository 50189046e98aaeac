// Loaded into the real window program with LD_PRELOAD by the window tests. Once the event loop runs it
// reports what the window shows on standard error, one "field NAME=[TEXT]" line per path field, presses
// the first Browse button and cancels its dialog (the toolkit's dialog is what would write a settings
// file; it reports the folders the dialog offers as its history, which such a file would fill), and then
// presses "Exit".
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace {

void report(QWidget* window) {
    for (const QLineEdit* field : window->findChildren<QLineEdit*>())
        std::fprintf(stderr, "field %s=[%s]\n", qPrintable(field->objectName()), qPrintable(field->text()));
}

void probe() {
    QTimer::singleShot(0, [] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (!window->isVisible()) continue;
            report(window);
            if (auto* chooser = window->findChild<QPushButton*>("public_key_chooser")) {
                QTimer::singleShot(50, [] {
                    if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                        std::fprintf(stderr, "dialog %s\n", qPrintable(dialog->objectName()));
                        if (auto* files = qobject_cast<QFileDialog*>(dialog))
                            std::fprintf(stderr, "history [%s]\n", qPrintable(files->history().join(',')));
                        dialog->reject();
                    }
                });
                chooser->click();
            }
            if (auto* exit = window->findChild<QPushButton*>("exit_button")) exit->click();
        }
    });
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(probe)
