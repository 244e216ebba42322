#pragma once

#include "LocalService.h"
#include "ScopedHome.h"

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace TestSupport {

/// A logged-in user for the program run as a process: a throwaway home and runtime folder (HOME, XDG_*),
/// the shared consumer pair, and a local service on this thread's event loop that issued the login written
/// into the home's credential file. Everything the program needs reaches it through the environment,
/// which processes started meanwhile inherit.
class BarFixture
{
public:
    BarFixture();
    ~BarFixture();
    BarFixture(const BarFixture &) = delete;
    BarFixture &operator=(const BarFixture &) = delete;

    /// Empty when the fixture is ready, otherwise what went wrong.
    QString error() const { return problem; }
    LocalService &service() { return *localService; }
    const ScopedHome &home() const { return *scopedHome; }
    /// The runtime folder ($XDG_RUNTIME_DIR) the program's sockets go into ("vaziv" in it).
    QString runtimeFolder() const { return runtime.path(); }
    /// Writes `lines` ("key=value") as the settings file's [General] section.
    bool writeSettings(const QStringList &lines) const;
    /// Starts the local service's Mastodon side with a status limit of `limit`, logs in there as the window
    /// does, and writes the account, checked, into the accounts file. Empty when it worked, otherwise why
    /// not.
    QString addMastodonAccount(int limit = 500);
    /// The id and name of the account addMastodonAccount() adds.
    static QString mastodonName() { return QStringLiteral("@localuser@localhost"); }

private:
    bool logIn();

    std::unique_ptr<ScopedHome> scopedHome;
    QTemporaryDir runtime;
    QByteArray savedRuntime;
    std::unique_ptr<LocalService> localService;
    QString problem;
};

/// How a run of the program ended.
struct Run
{
    bool finished = false; ///< within the time allowed; it was killed otherwise
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

/// The program's path in the build folder.
QString programPath();

/// The environment for the program: this process's, with `changes` ("NAME=value", or "NAME" alone to
/// unset it).
QProcessEnvironment programEnvironment(const QStringList &changes = {});

/// Runs the program with `arguments` and `input` on its standard input, and waits for it to end, running
/// this thread's event loop meanwhile (the local service lives on it).
Run runProgram(const QStringList &arguments, const QByteArray &input = {},
               const QProcessEnvironment &environment = programEnvironment(), int timeoutMs = 60000);

/// The program running as a bar until it goes: ended with SIGTERM then, or killed when it does not end.
class BarProcess
{
public:
    explicit BarProcess(const QProcessEnvironment &environment = programEnvironment(),
                        const QStringList &arguments = {});
    ~BarProcess();
    BarProcess(const BarProcess &) = delete;
    BarProcess &operator=(const BarProcess &) = delete;

    qint64 pid() const { return processId; }
    bool running() const { return process.state() == QProcess::Running; }
    /// Its exit code once it has ended normally, -1 otherwise.
    int exitCode() const
    {
        return process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::NormalExit
                   ? process.exitCode()
                   : -1;
    }
    /// What it wrote on stderr so far.
    QByteArray errors();
    /// Waits (running the event loop) until stderr holds `text`; false when it did not within the time.
    bool waitForErrors(const QByteArray &text, int timeoutMs = 20000);
    /// Ends it with SIGTERM and returns its exit code, -1 when it did not end in time.
    int terminate(int timeoutMs = 20000);

private:
    QProcess process;
    qint64 processId = 0; // kept once it has ended
    QByteArray stderrBytes;
};

} // namespace TestSupport
