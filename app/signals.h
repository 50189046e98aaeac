// The window program's answer to SIGTERM, SIGINT and SIGHUP (logout, Ctrl-C in its terminal).
#pragma once

class QWidget;

namespace varq {

// From now on SIGTERM, SIGINT and SIGHUP end the program promptly and cleanly: work that is running is
// cancelled through its progress dialog, as if the user had clicked Cancel, so that it leaves nothing
// behind; open dialogs close; and the event loop ends with status 128 + the signal's number. The signal
// handler itself only writes the signal's number to a pipe, which the event loop watches.
// `window` is the main window; call this once, before the event loop starts.
void end_on_signals(QWidget* window);

}  // namespace varq
