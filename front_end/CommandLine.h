#pragma once

#include "BarSocket.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The program's command line beside the bar: "--send TEXT" ("-" for standard input) posts through the
// running bar, or without a window when none runs; "--help" and "--version" say what they say. Without
// these the program is the bar, which takes Qt's own options (-platform and the like) and nothing else.
//
// Exit statuses: 0 when every chosen account took the post (and after --help, --version); 1 when one did
// not take it or could not be asked (a refusal, a failure, no login, a bar that does not answer); 2 when
// the command line or the text cannot be used (an unknown option, an empty text or one over the limit),
// and nothing was sent.

/// Whether the command line asks for something done without the bar: --send, --help or --version.
bool IsCommandLineRequest(int argc, char **argv);

/// Posts `text` without a window, with the stored logins, as --send does when no bar runs, and returns the
/// exit status. Needs the application object.
int PostWithoutBar(const QString &text);
using PostWithoutBarFunction = int (*)(const QString &text);

/// Does what the command line asks, without a window and without a display, and returns the exit status:
/// through the running bar, or with `postWithoutBar` (PostWithoutBar(), which the program loads only then)
/// when no bar of the user's own runs. Makes the application object itself. Needs Qt Core alone.
int RunCommandLine(int argc, char **argv, PostWithoutBarFunction postWithoutBar);

/// Prints each account's outcome (sent on stdout, not taken on stderr) and returns the exit status.
int ReportSendOutcomes(const QList<Vaziv::SendOutcome> &outcomes);

/// For the bar, once Qt has taken its own options from `arguments` (QCoreApplication::arguments()): nullopt
/// when nothing else is left, otherwise the exit status after saying on stderr what is wrong.
std::optional<int> CheckBarArguments(const QStringList &arguments);
