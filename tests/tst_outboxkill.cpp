// Killing the real program at every moment of a post loses no typed text and posts nothing twice. Driven
// from outside as a user would: build/vaziv on an X server of its own (tests/support/with-xvfb), keys through
// the X server with xdotool, the local service as its own process, SIGKILL from here. What the next start
// makes of it is read from the files that start leaves behind once it is closed with SIGTERM.
#include "CredentialStore.h"
#include "Outbox.h"
#include "OutboxStore.h"
#include "ScopedHome.h"
#include "TestSupport.h"
#include "TwitterLib.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef VAZIV_EXE
#error "VAZIV_EXE names the program under test"
#endif

using namespace Vaziv::Outbox;
using TestSupport::ScopedHome;

namespace {

constexpr int Patience = 20000;

// The local service as a process of its own, with its log of the statuses it took.
class Service
{
public:
    ~Service()
    {
        process.kill();
        process.waitForFinished();
    }
    bool start(int postDelayMs)
    {
        process.setProgram(QStringLiteral(VAZIV_LOCAL_SERVICE_EXE));
        process.setArguments({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--quiet"),
                              QStringLiteral("--pin"), QStringLiteral("4242"), QStringLiteral("--post-delay"),
                              QString::number(postDelayMs)});
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start();
        QElapsedTimer waited;
        waited.start();
        while (base.isEmpty() && waited.elapsed() < Patience && process.waitForReadyRead(Patience))
            readLines();
        return !base.isEmpty();
    }
    /// Reads what the service printed so far; with `untilPosted`, waits for that text to be posted.
    bool readLines(const QString &untilPosted = {}, int ms = 0)
    {
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            while (process.canReadLine()) {
                const QString line = QString::fromUtf8(process.readLine()).trimmed();
                static const QRegularExpression listening(QStringLiteral("listening on (http://\\S+)"));
                if (const auto m = listening.match(line); m.hasMatch())
                    base = m.captured(1);
                else if (line.startsWith(QStringLiteral("status from localuser: ")))
                    posted << line.mid(23);
            }
            if (untilPosted.isEmpty() || posted.contains(untilPosted))
                return true;
            if (waited.elapsed() > ms)
                return false;
            process.waitForReadyRead(50);
        }
    }
    /// Waits until the service has dealt with everything sent to it so far: a request made after them is
    /// answered after them, on its one thread.
    void settle()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(quint16(base.section(u':', -1).toUInt()));
        timeval timeout{Patience / 1000, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            const char request[] = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
            if (::write(fd, request, sizeof request - 1) > 0) {
                char buffer[512];
                while (::read(fd, buffer, sizeof buffer) > 0) {
                }
            }
        }
        ::close(fd);
        // What it printed before it answered is in the pipe by now, but only a wait moves it into the
        // process's buffer.
        while (process.waitForReadyRead(20)) {
        }
        readLines();
    }
    /// How many posts hold the word `word`.
    int postsWith(const QString &word) const
    {
        int n = 0;
        for (const QString &text : posted)
            n += text.split(u' ', Qt::SkipEmptyParts).contains(word) ? 1 : 0;
        return n;
    }
    int count(const QString &text) const { return int(posted.count(text)); }

    QProcess process;
    QString base;
    QStringList posted;
};

// A port that takes no connection: its queue is full, so a connect waits for an answer that never comes and
// the request's first byte never leaves.
class Blackhole
{
public:
    Blackhole()
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
            ::listen(listener, 0) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        port = ntohs(address.sin_port);
        for (int &filler : fillers) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr *>(&address), size);
        }
        QThread::msleep(100);
    }
    ~Blackhole()
    {
        for (const int filler : fillers)
            ::close(filler);
        ::close(listener);
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }

    int listener = -1;
    int fillers[3] = {-1, -1, -1};
    quint16 port = 0;
};

// build/vaziv, with the notice of its first paint on a pipe (the benchmarks' hook).
class Program
{
public:
    ~Program()
    {
        if (process.state() != QProcess::NotRunning) {
            ::kill(pid_t(process.processId()), SIGKILL);
            process.waitForFinished();
        }
        if (shown >= 0)
            ::close(shown);
    }
    bool start(const QString &apiBase)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        shown = fds[0];
        const int notice = fds[1];
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VAZIV_API_BASE"), apiBase);
        env.insert(QStringLiteral("VAZIV_WEB_BASE"), apiBase);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("VAZIV_BENCH_SHOWN_FD"), QStringLiteral("3"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.setChildProcessModifier([notice] { ::dup2(notice, 3); });
        process.start(QStringLiteral(VAZIV_EXE), QStringList());
        ::close(notice);
        started.start();
        return process.waitForStarted(Patience);
    }
    bool waitShown(int ms = Patience)
    {
        pollfd p{shown, POLLIN, 0};
        char buffer[16];
        return ::poll(&p, 1, ms) == 1 && ::read(shown, buffer, sizeof buffer) > 0;
    }
    /// Gives the program's window the X server's input focus, once: with no window manager on the
    /// server nothing else takes it away, so the keys of every later script go there. XSetInputFocus is
    /// asked for and then read back, rather than waited for with "windowfocus --sync", which can wait for
    /// a focus event that never comes without a window manager.
    bool focus()
    {
        if (!window.isEmpty())
            return true;
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < Patience) {
            const QString found =
                xdotoolOutput({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                               QStringLiteral("--pid"), QString::number(process.processId())})
                    .section(u'\n', 0, 0);
            if (!found.isEmpty()) {
                xdotoolOutput({QStringLiteral("windowfocus"), found});
                if (xdotoolOutput({QStringLiteral("getwindowfocus")}) == found) {
                    window = found;
                    return true;
                }
            }
            QThread::msleep(50);
        }
        qWarning("the program's window did not take the focus");
        return false;
    }
    /// Runs xdotool with `script` on the focused window. With `wait`, until it ends; otherwise the caller
    /// waits with finishKeys().
    bool keys(const QStringList &script, bool wait = true)
    {
        if (!focus())
            return false;
        // "type" takes every word after it as text, so each command is an xdotool of its own, in one shell
        // that the caller can wait for or leave running.
        QString shell;
        for (const QString &word : script) {
            const bool command = word == u"type" || word == u"key" || word == u"sleep";
            if (command && !shell.isEmpty())
                shell += QStringLiteral(" && ");
            if (command)
                shell += word == u"sleep" ? QStringLiteral("sleep") : QStringLiteral("xdotool ") + word;
            else
                shell += QStringLiteral(" '") + QString(word).replace(u'\'', QStringLiteral("'\\''")) + u'\'';
        }
        xdotool.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), shell});
        if (!wait)
            return true;
        return finishKeys() && xdotool.exitCode() == 0;
    }
    bool finishKeys() { return xdotool.state() == QProcess::NotRunning || xdotool.waitForFinished(Patience); }
    bool typing() const { return xdotool.state() != QProcess::NotRunning; }
    /// What one short xdotool command prints, trimmed; empty when it fails or takes too long.
    static QString xdotoolOutput(const QStringList &arguments)
    {
        QProcess tool;
        tool.start(QStringLiteral("xdotool"), arguments);
        if (!tool.waitForFinished(5000)) {
            tool.kill();
            tool.waitForFinished();
            return {};
        }
        return tool.exitCode() == 0 ? QString::fromUtf8(tool.readAllStandardOutput()).trimmed() : QString();
    }
    void signal(int number) { ::kill(pid_t(process.processId()), number); }
    bool killed()
    {
        signal(SIGKILL);
        return process.waitForFinished(Patience) && process.exitStatus() == QProcess::CrashExit;
    }
    /// Ends it as the session would, which closes the window: it must end cleanly.
    bool terminated()
    {
        signal(SIGTERM);
        return process.waitForFinished(Patience) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }

    QProcess process;
    QProcess xdotool;
    QString window; // the X window that has the focus, once focus() gave it
    QElapsedTimer started;
    int shown = -1;
};

// What a start makes of the folder, taken on a copy so that the folder stays as the kill left it.
struct View
{
    QString draft;
    std::optional<Kind> draftKind;
    QList<QPair<QString, Kind>> unsent;

    QStringList texts() const
    {
        QStringList all;
        if (!draft.isEmpty())
            all << draft;
        for (const auto &u : unsent)
            all << u.first;
        return all;
    }
    std::optional<Kind> kindOf(const QString &text) const
    {
        if (text == draft)
            return draftKind ? draftKind : std::optional(Kind::NotSent);
        for (const auto &u : unsent) {
            if (u.first == text)
                return u.second;
        }
        return std::nullopt;
    }
};

View viewOf(const QString &folder)
{
    QTemporaryDir copy;
    const QString target = copy.path() + QStringLiteral("/Vaziv");
    QDir().mkpath(target);
    ::chmod(QFile::encodeName(target).constData(), 0700);
    for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden))
        QFile::copy(folder + u'/' + name, target + u'/' + name);
    Outbox outbox(target);
    outbox.load();
    View view{outbox.draftText(),
              outbox.draftOrigin() ? std::optional(outbox.draftOrigin()->kind()) : std::nullopt,
              {}};
    for (const Entry &e : outbox.unsent())
        view.unsent.append({e.text, e.kind()});
    return view;
}

// The raw state of one entry's file holding `text`: whether it is there and still sending.
bool onDiskSending(const QString &folder, const QString &text)
{
    for (const Entry &e : Store(folder).load(false).entries) {
        if (e.text == text)
            return e.sending();
    }
    return false;
}

QString rawListing(const QString &folder)
{
    QString out;
    for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden)) {
        QFile f(folder + u'/' + name);
        f.open(QIODevice::ReadOnly);
        out += name + QStringLiteral(": ") + QString::fromUtf8(f.readAll()) + u'\n';
    }
    return out;
}

bool waitFor(const std::function<bool()> &probe, int ms = Patience)
{
    QElapsedTimer waited;
    waited.start();
    while (!probe()) {
        if (waited.elapsed() > ms)
            return false;
        QThread::msleep(10);
    }
    return true;
}

} // namespace

class tst_OutboxKill : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void killTable_data();
    void killTable();
    void randomKills();

private:
    /// A service with `postDelayMs`, and a login it issued saved in the home.
    bool startService(int postDelayMs);
    /// The next start, left to itself for a moment and closed: the view it leaves on disk. False when it
    /// did not show, did not end cleanly, or posted anything by itself.
    bool nextStart(View *view);

    std::unique_ptr<ScopedHome> home;
    std::unique_ptr<Service> service;
};

void tst_OutboxKill::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("no X display: run under tests/support/with-xvfb");
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QSKIP("xdotool is not installed");
    TestSupport::useConsumerPair();
    qputenv("VAZIV_NO_SECRET_SERVICE", "1");
    qunsetenv("VAZIV_API_VERSION");
}

void tst_OutboxKill::init()
{
    home = std::make_unique<ScopedHome>();
    QVERIFY(home->isValid());
}

void tst_OutboxKill::cleanup()
{
    service.reset();
    home.reset();
}

bool tst_OutboxKill::startService(int postDelayMs)
{
    service = std::make_unique<Service>();
    if (!service->start(postDelayMs))
        return false;
    qputenv("VAZIV_API_BASE", service->base.toLatin1());
    qputenv("VAZIV_WEB_BASE", service->base.toLatin1());
    TwitterCli cli(TestSupport::ConsumerKey, TestSupport::ConsumerSecret);
    QSignalSpy done(&cli, &TwitterCli::reqDone);
    cli.RequestToken();
    if (!done.wait(Patience) || cli.LastHttpStatus != 200)
        return false;
    cli.AccessPIN = QStringLiteral("4242");
    cli.RequestAccess();
    if (!done.wait(Patience) || cli.LastHttpStatus != 200)
        return false;
    SettingsFolder.clear(); // the folder of this test's home, not of an earlier one
    return WriteSettings(cli.AccessToken, cli.AccessTokenSecret);
}

bool tst_OutboxKill::nextStart(View *view)
{
    const qsizetype before = service->posted.size();
    Program next;
    if (!next.start(service->base) || !next.waitShown()) {
        qWarning("the next start did not show its window");
        return false;
    }
    // Long enough for anything it would send by itself to reach the service.
    QThread::msleep(400);
    if (!next.terminated()) {
        qWarning("the next start did not end cleanly");
        return false;
    }
    service->settle();
    if (service->posted.size() != before) {
        qWarning("the next start posted by itself");
        return false;
    }
    *view = viewOf(home->outboxFolder());
    return true;
}

void tst_OutboxKill::killTable_data()
{
    QTest::addColumn<QString>("moment");
    QTest::newRow("typing") << QStringLiteral("typing");
    QTest::newRow("sent-before-request") << QStringLiteral("before-request");
    QTest::newRow("service-holds-request") << QStringLiteral("holding");
    QTest::newRow("next-post-waits-behind-it") << QStringLiteral("queued");
    QTest::newRow("reply-not-yet-recorded") << QStringLiteral("after-reply");
    QTest::newRow("confirmed") << QStringLiteral("confirmed");
}

void tst_OutboxKill::killTable()
{
    QFETCH(QString, moment);
    const int delay = moment == u"holding" || moment == u"queued" ? 600000
                      : moment == u"after-reply"                  ? 1500
                                                                  : 0;
    QVERIFY(startService(delay));
    const QString folder = home->outboxFolder();
    const QString text = QStringLiteral("words for %1").arg(moment);

    Blackhole blackhole;
    QVERIFY(blackhole.port != 0);
    Program program;
    QVERIFY(program.start(moment == u"before-request" ? blackhole.base() : service->base));
    QVERIFY(program.waitShown());

    if (moment == u"typing") {
        // What rested long enough to be saved survives; what followed it may be cut.
        QVERIFY(
            program.keys({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), text}));
        QVERIFY(waitFor([&] { return Store(folder).load(false).draft.value_or(Draft{}).text == text; }));
        QVERIFY(program.keys({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
                              QStringLiteral(" and more")}));
        QVERIFY(program.killed());
        View view;
        QVERIFY(nextStart(&view));
        QVERIFY2(view.draft.startsWith(text) && (text + QStringLiteral(" and more")).startsWith(view.draft),
                 qPrintable(view.draft));
        QVERIFY(view.unsent.isEmpty());
        QCOMPARE(service->posted, QStringList());
        return;
    }

    QVERIFY(program.keys({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("10"), text,
                          QStringLiteral("key"), QStringLiteral("ctrl+Return")}));
    if (moment == u"before-request") {
        // On disk before the first byte: the connection it waits for never comes.
        QVERIFY(waitFor([&] { return onDiskSending(folder, text); }));
    } else if (moment == u"holding") {
        QVERIFY(service->readLines(text, Patience));
    } else if (moment == u"queued") {
        // A second send waits behind the post the service holds: the first is never given up for it.
        QVERIFY(service->readLines(text, Patience));
        QVERIFY(program.keys({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("10"),
                              QStringLiteral("the next one"), QStringLiteral("key"),
                              QStringLiteral("ctrl+Return")}));
        QVERIFY(waitFor([&] { return onDiskSending(folder, QStringLiteral("the next one")); }));
        QThread::msleep(300);
    } else if (moment == u"after-reply") {
        // Stopped the moment the service took it; the answer then lies unread in its socket.
        QVERIFY(service->readLines(text, Patience));
        program.signal(SIGSTOP);
        QThread::msleep(delay + 500);
        QVERIFY2(onDiskSending(folder, text), "the program recorded the answer before it was stopped");
    } else {
        QVERIFY(service->readLines(text, Patience));
        QVERIFY(waitFor([&] { return Store(folder).load(false).entries.isEmpty(); }));
    }
    QVERIFY(program.killed());
    service->settle();
    const int postedBefore = service->count(text);

    View view;
    QVERIFY(nextStart(&view));
    QCOMPARE(service->count(text), postedBefore);
    QVERIFY(postedBefore <= 1);
    if (moment == u"confirmed") {
        QCOMPARE(view.texts(), QStringList());
        QCOMPARE(postedBefore, 1);
        return;
    }
    if (moment == u"queued") {
        // Both are there; the one that waited never went out.
        QCOMPARE(service->count(QStringLiteral("the next one")), 0);
        QCOMPARE(view.kindOf(text), std::optional(Kind::MayHavePosted));
        QVERIFY2(view.texts().contains(QStringLiteral("the next one")), qPrintable(view.texts().join(u'|')));
        QCOMPARE(postedBefore, 1);
        return;
    }
    // Every text not confirmed is there, once, and one the service may hold says so.
    QCOMPARE(view.texts(), QStringList{text});
    QCOMPARE(view.kindOf(text), std::optional(Kind::MayHavePosted));
    QCOMPARE(postedBefore, moment == u"before-request" ? 0 : 1);
}

// A few hundred kills at random moments, one after the other on the same folder, as a bounded loop.
void tst_OutboxKill::randomKills()
{
    const auto setting = [](const char *name, int otherwise) {
        bool ok = false;
        const int value = qEnvironmentVariableIntValue(name, &ok);
        return ok ? value : otherwise;
    };
    const int wanted = setting("VAZIV_KILL_COUNT", 300);
    const int seconds = setting("VAZIV_KILL_SECONDS", 170);
    const quint32 start =
        quint32(setting("VAZIV_KILL_SEED", int(QRandomGenerator::global()->bounded(1u << 30))));
    qInfo("randomKills: starting value %u (VAZIV_KILL_SEED repeats it)", start);
    QRandomGenerator random(start);
    constexpr int PostDelay = 150;
    QVERIFY(startService(PostDelay));
    const QString folder = home->outboxFolder();

    QSet<QString> mustKeep; // every token once seen on disk, and not posted since
    QSet<QString> discarded;
    int token = 0;
    QMap<QString, int> moments;
    QElapsedTimer budget;
    budget.start();
    int kills = 0;
    QStringList lastScript;
    for (; kills < wanted && budget.elapsed() < seconds * 1000; ++kills) {
        const View before = viewOf(folder);
        const QString rawBefore = rawListing(folder);
        Program program;
        QVERIFY(program.start(service->base));
        // A fifth of the kills land while it starts: reading, settling what the last kill left.
        const bool early = random.bounded(5) == 0;
        QString moment;
        if (early) {
            QThread::msleep(random.bounded(300));
            moment = QStringLiteral("starting");
        } else {
            QVERIFY(program.waitShown());
            QStringList script;
            QString line = before.draft;
            const bool holdsPosted = [&] {
                for (const QString &t : line.split(u' ', Qt::SkipEmptyParts)) {
                    if (service->postsWith(t) > 0)
                        return true;
                }
                return false;
            }();
            bool send = false;
            if (line.size() > 100 && holdsPosted) {
                // Too long to add to and not to be sent again: the user clears it.
                script << QStringLiteral("key") << QStringLiteral("ctrl+a") << QStringLiteral("BackSpace");
                for (const QString &t : line.split(u' ', Qt::SkipEmptyParts))
                    discarded << t;
            } else if (line.size() <= 100) {
                const QString word = QStringLiteral("t%1").arg(++token, 4, 10, QLatin1Char('0'));
                script << QStringLiteral("type") << QStringLiteral("--delay") << QStringLiteral("5")
                       << (line.isEmpty() ? word : u' ' + word);
                line += line.isEmpty() ? word : u' ' + word;
                send = !holdsPosted && random.bounded(5) < 3;
            } else {
                send = true;
            }
            if (send) {
                script << QStringLiteral("sleep") << QString::number(random.bounded(300) / 1000.0, 'f', 3)
                       << QStringLiteral("key") << QStringLiteral("ctrl+Return");
            }
            program.keys(script, false);
            lastScript = script;
            // Mostly within the pause before the draft is saved; now and then past it.
            const int wait =
                random.bounded(5) == 0 ? 1000 + int(random.bounded(400)) : int(random.bounded(600));
            QThread::msleep(wait);
            moment = program.typing() && !send ? QStringLiteral("typing")
                     : send                    ? QStringLiteral("sending")
                                               : QStringLiteral("idle");
        }
        QVERIFY(program.killed());
        // A post whose entry still says it is on its way: killed between the send and the recorded answer.
        if (moment == u"sending") {
            const Loaded raw = Store(folder).load(false);
            const bool inFlight = std::any_of(raw.entries.cbegin(), raw.entries.cend(),
                                              [](const Entry &e) { return e.sending(); });
            moment = inFlight           ? QStringLiteral("post in flight")
                     : program.typing() ? QStringLiteral("typing before the send")
                                        : QStringLiteral("after the post ended");
        }
        program.finishKeys();
        service->settle();
        ++moments[moment];

        // What the next start will see: every token kept before and not posted since is still there,
        // once; one the service has is marked as maybe posted; none is posted twice.
        const View after = viewOf(folder);
        QSet<QString> seen;
        for (const QString &text : after.texts()) {
            const bool posted = [&] {
                for (const QString &t : text.split(u' ', Qt::SkipEmptyParts)) {
                    if (service->postsWith(t) > 0)
                        return true;
                }
                return false;
            }();
            for (const QString &t : text.split(u' ', Qt::SkipEmptyParts)) {
                QVERIFY2(!seen.contains(t),
                         qPrintable(QStringLiteral("%1 twice after kill %2").arg(t).arg(kills)));
                seen << t;
            }
            if (posted)
                QVERIFY2(
                    after.kindOf(text) == Kind::MayHavePosted,
                    qPrintable(
                        QStringLiteral("\"%1\" posted but not marked after kill %2").arg(text).arg(kills)));
        }
        for (const QString &t : std::as_const(mustKeep)) {
            QVERIFY2(seen.contains(t) || service->postsWith(t) > 0 || discarded.contains(t),
                     qPrintable(QStringLiteral("%1 lost after kill %2 (%3): before %4, after %5")
                                    .arg(t)
                                    .arg(kills)
                                    .arg(moment, before.texts().join(u'|'), after.texts().join(u'|')) +
                                "\nRAW BEFORE\n" + rawBefore + "\nRAW AFTER\n" + rawListing(folder) +
                                "\nSCRIPT " + lastScript.join(u' ')));
        }
        for (const QString &t : std::as_const(service->posted)) {
            for (const QString &word : t.split(u' ', Qt::SkipEmptyParts))
                QVERIFY2(service->postsWith(word) == 1,
                         qPrintable(QStringLiteral("%1 posted twice").arg(word)));
        }
        mustKeep.unite(seen);
    }
    // The last start, left alone: it sends nothing.
    View last;
    QVERIFY(nextStart(&last));
    QString tally;
    for (auto it = moments.cbegin(); it != moments.cend(); ++it)
        tally += QStringLiteral(" %1 %2").arg(it.value()).arg(it.key());
    qInfo("randomKills: %d kills in %lld s:%s; %d posted, %d kept at the end", kills, budget.elapsed() / 1000,
          qPrintable(tally), int(service->posted.size()), int(last.texts().size()));
    QVERIFY(kills > 0);
}

QTEST_GUILESS_MAIN(tst_OutboxKill)
#include "tst_outboxkill.moc"
