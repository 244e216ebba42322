/*
 * Provides the test harness that runs the program as its own process against a logged-in throwaway
 * home. BarFixture's constructor points the home and runtime folder at temporary folders through
 * the environment, starts the local service and logs in through it, and writes the resulting token
 * pair with WriteSettings; its destructor puts the environment back. runProgram runs the program
 * once to its end with input on stdin, while BarProcess keeps it running, gathers its stderr as it
 * arrives and ends it with SIGTERM. Every wait here runs this thread's event loop, so the local
 * service living on it can answer meanwhile.
 */
#include "BarProcess.h"

#include "AccountsStore.h"
#include "CredentialStore.h"
#include "LocalMastodon.h"
#include "LocalServiceFixture.h"
#include "MastodonLogin.h"
#include "ShellOpen.h"
#include "TestSupport.h"
#include "TwitterLib.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <signal.h>

namespace TestSupport {

BarFixture::BarFixture()
    : scopedHome(std::make_unique<ScopedHome>())
    , savedRuntime(qgetenv("XDG_RUNTIME_DIR"))
{
    // Nothing is changed or started when a temporary folder is missing, so localService stays null
    // and service() must not be used while error() is non-empty.
    if (!scopedHome->isValid() || !runtime.isValid()) {
        problem = QStringLiteral("no temporary folder");
        return;
    }
    // Set before the service starts, so that every program process started later inherits it.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    useConsumerPair();
    // startLocalService also points VAZIV_API_BASE and VAZIV_WEB_BASE at the service, which is
    // what makes the client in logIn() talk to it; when it returns null, problem is already set
    // and the login is skipped.
    localService = startLocalService(&problem);
    // problem may already hold a more precise reason from WriteSettings, which is kept rather than
    // overwritten.
    if (localService && !logIn() && problem.isEmpty())
        problem = QStringLiteral("the login through the local service failed");
}

BarFixture::~BarFixture()
{
    // logIn() returns early on a failed step without clearing its handler, so it is cleared here
    // as well.
    Vaziv::setShellOpenHandler({});
    localService.reset();
    // qgetenv gives an empty array both for an unset and for an empty variable, so both cases end
    // with the variable unset.
    if (savedRuntime.isEmpty())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", savedRuntime);
}

bool BarFixture::logIn()
{
    QStringList opened;
    // The address the client would open in a browser is caught instead; RequestPIN is expected to
    // open exactly one.
    Vaziv::setShellOpenHandler([&opened](const QString &address) { opened << address; });
    TwitterCli client(ConsumerKey, ConsumerSecret);
    // wait() runs the event loop for up to 10 s, which lets the local service on this thread
    // answer the request.
    QSignalSpy done(&client, &TwitterCli::reqDone);
    client.RequestToken();
    if (!done.wait(10000) || client.LastHttpStatus != 200)
        return false;
    client.RequestPIN();
    if (opened.size() != 1)
        return false;
    // The PIN is fetched from the page at the caught address, standing in for the user.
    client.AccessPIN = fetchAuthorizationPin(opened.first());
    done.clear();
    client.RequestAccess();
    if (!done.wait(10000) || client.LastHttpStatus != 200)
        return false;
    Vaziv::setShellOpenHandler({});
    SettingsFolder.clear(); // the folder of this home, not of an earlier test's
    return WriteSettings(client.AccessToken, client.AccessTokenSecret, &problem);
}

bool BarFixture::writeSettings(const QStringList &lines) const
{
    // The result of mkpath is not checked; when the folder cannot be made, open() fails and false
    // is returned.
    QDir().mkpath(scopedHome->settingsFolder());
    QFile file(scopedHome->settingsFolder() + QStringLiteral("/Vaziv.conf"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    // The whole file is replaced, e.g. {"a=1", "b=2"} becomes "[General]\na=1\nb=2\n"; permissions
    // are narrowed to the owner before anything is written.
    return file.write("[General]\n" + lines.join(u'\n').toUtf8() + '\n') > 0;
}

QString BarFixture::addMastodonAccount(int limit)
{
    LocalMastodon &side = localService->mastodon();
    // Set before the login, so that the instance rules read during it carry this limit.
    side.setMaxCharacters(limit);
    // The Mastodon side listens on a port of the system's choosing only the first time; later
    // calls reuse that port.
    if (!localService->mastodonPort() && !localService->listenMastodon(0))
        return localService->errorString();
    const QUrl server(QStringLiteral("http://127.0.0.1:%1").arg(localService->mastodonPort()));
    Vaziv::Mastodon::MastodonLogin login;
    std::optional<Vaziv::Mastodon::LoginResult> result;
    // Answers the code request with the code fetched from the page, as a user would.
    QObject::connect(&login, &Vaziv::Mastodon::MastodonLogin::codeNeeded, &login, [&login](const QUrl &page) {
        login.submitCode(fetchAuthorizationCode(page.toString(QUrl::FullyEncoded)));
    });
    QObject::connect(&login, &Vaziv::Mastodon::MastodonLogin::finished, &login,
                     [&result](const Vaziv::Mastodon::LoginResult &r) { result = r; });
    login.start(server, std::nullopt, false);
    // qWaitFor runs the event loop for up to 20 s until the finished handler has stored a result.
    if (!QTest::qWaitFor([&] { return result.has_value(); }, 20000))
        return QStringLiteral("the Mastodon login did not end");
    if (!result->ok)
        return QStringLiteral("the Mastodon login failed: ") + result->reason;
    QString why;
    // Only the sealed token is stored; when sealing fails, seal's reason is returned.
    const std::optional<QByteArray> token = Vaziv::Accounts::seal(result->token, &why);
    if (!token)
        return why;
    Vaziv::Accounts::AccountList list = Vaziv::Accounts::loadAccounts();
    Vaziv::Accounts::Account account;
    account.kind = QStringLiteral("mastodon");
    account.id = Vaziv::Mastodon::accountId(result->name);
    account.name = result->name;
    account.values = {
        {QStringLiteral("server"), server.toString()},
        {QStringLiteral("maxCharacters"), result->instance.rules.maxCharacters},
        {QStringLiteral("charactersReservedPerUrl"), result->instance.rules.charactersReservedPerUrl}};
    account.secrets.insert(QStringLiteral("token"), *token);
    // Appended to the accounts already saved, so two calls add two entries.
    list.accounts.append(account);
    return Vaziv::Accounts::saveAccounts(list);
}

QString programPath()
{
    return QStringLiteral(VAZIV_EXE);
}

QProcessEnvironment programEnvironment(const QStringList &changes)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &change : changes) {
        // Split at the first '=' only, so "A=b=c" sets A to "b=c", "A=" sets it empty and "A"
        // removes it.
        const qsizetype equals = change.indexOf(u'=');
        if (equals < 0)
            environment.remove(change);
        else
            environment.insert(change.left(equals), change.mid(equals + 1));
    }
    return environment;
}

Run runProgram(const QStringList &arguments, const QByteArray &input, const QProcessEnvironment &environment,
               int timeoutMs)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    // The spy exists before start(), so even a very quick exit is recorded.
    QSignalSpy finished(&process, &QProcess::finished);
    process.start(programPath(), arguments);
    Run run;
    // A run that never started comes back unfinished, with exit code -1 and no output.
    if (!process.waitForStarted(10000))
        return run;
    process.write(input);
    // Closing stdin lets a program that reads until end of input go on.
    process.closeWriteChannel();
    run.finished = finished.wait(timeoutMs);
    // On timeout the process is killed and given up to 5 s to go, so that its output can still be
    // read.
    if (!run.finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    // A crash or kill is reported as -1 rather than its exit code.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

BarProcess::BarProcess(const QProcessEnvironment &environment, const QStringList &arguments)
{
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // stdout is discarded; stderr is appended as it arrives, which needs the event loop to run.
    process.setStandardOutputFile(QProcess::nullDevice());
    QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                     [this] { stderrBytes += process.readAllStandardError(); });
    process.start(programPath(), arguments);
    process.waitForStarted(10000);
    // Kept because QProcess reports 0 as the id once the process has ended; it is also 0 when the
    // start failed, since waitForStarted is not checked.
    processId = process.processId();
}

BarProcess::~BarProcess()
{
    // SIGTERM is tried first; kill is used only when terminate() gives -1.
    if (running() && terminate() < 0) {
        process.kill();
        process.waitForFinished(5000);
    }
}

QByteArray BarProcess::errors()
{
    // Drains what is buffered now as well, so the result is current even when the event loop has
    // not run.
    stderrBytes += process.readAllStandardError();
    return stderrBytes;
}

bool BarProcess::waitForErrors(const QByteArray &text, int timeoutMs)
{
    // Polls every 20 ms while running events; text already present returns true at once, even with
    // a zero timeout.
    for (QDeadlineTimer deadline(timeoutMs); !errors().contains(text); QTest::qWait(20))
        if (deadline.hasExpired())
            return false;
    return true;
}

int BarProcess::terminate(int timeoutMs)
{
    // Already ended: no signal is sent and the stored exit code is returned.
    if (process.state() == QProcess::NotRunning)
        return process.exitCode();
    ::kill(pid_t(process.processId()), SIGTERM);
    QSignalSpy finished(&process, &QProcess::finished);
    // The state check covers a process already seen as ended, for which no further finished signal
    // would come.
    if (process.state() != QProcess::NotRunning && !finished.wait(timeoutMs))
        return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace TestSupport
