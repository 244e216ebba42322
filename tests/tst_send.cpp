// `vaziv --send` against the local service: run as a process, without a window when no bar runs, and
// through a bar when one does (the real window and its socket, in this process, so that the test sees what
// the window shows). Its output and exit codes: 0 sent, 1 not taken, 2 nothing tried.
#include "AccountsStore.h"
#include "BarInstance.h"
#include "BarProcess.h"
#include "Files.h"
#include "LocalMastodon.h"
#include "Outbox.h"
#include "PostFlow.h"
#include "TwitMain.h"
#include "TwitterLib.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QLocalSocket>
#include <QToolButton>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

// Runs the program with `text` as --send's argument, byte for byte: a shell puts it together from octal
// escapes, since a QString cannot hold bytes that are not UTF-8.
Run runWithArgumentBytes(const QByteArray &text)
{
    QByteArray escaped;
    for (const char c : text)
        escaped += "\\0" + QByteArray::number(uchar(c), 8);
    QProcess process;
    process.start(QStringLiteral("/bin/sh"),
                  {QStringLiteral("-c"), QStringLiteral("exec \"$0\" --send \"$(printf '%b' \"$1\")\""),
                   programPath(), QString::fromLatin1(escaped)});
    Run run;
    run.finished = process.waitForFinished(30000);
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// A listening socket at `path` whose queue of connections is full, as another user may plant one, so that
// a connect to it waits. Closed on destruction.
struct FullSocket
{
    std::vector<int> fds;
    explicit FullSocket(const QString &path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        fds.push_back(server);
        if (::bind(server, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(server, 0) != 0)
            return;
        for (int i = 0; i < 64; ++i) {
            const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            fds.push_back(client);
            if (::connect(client, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
                full = errno == EAGAIN;
                return;
            }
        }
    }
    ~FullSocket()
    {
        for (const int fd : fds)
            ::close(fd);
    }
    bool full = false;
};

QString repeated(const QString &piece, int times)
{
    QString text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

} // namespace

class tst_Send : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void options_data();
    void options();
    void withoutBar_data();
    void withoutBar();
    void throughBar_data();
    void throughBar();
    void throughBarWhileTheWindowPosts();
    void throughBarOneAfterAnother();
    void throughBarLeavesTheDraftsOrigin();
    void toEveryAccount_data();
    void toEveryAccount();
    void notText_data();
    void notText();
    void barRefusesWhatIsNoText_data();
    void barRefusesWhatIsNoText();
    void plantedFolder_data();
    void plantedFolder();

private:
    std::unique_ptr<BarFixture> fixture;
};

void tst_Send::init()
{
    fixture = std::make_unique<BarFixture>();
    QVERIFY2(fixture->error().isEmpty(), qPrintable(fixture->error()));
    qunsetenv("VAZIV_API_VERSION");
}

void tst_Send::cleanup()
{
    fixture.reset();
    qunsetenv("VAZIV_API_VERSION");
}

void tst_Send::options_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");

    QTest::newRow("help") << QStringList{QStringLiteral("--help")} << 0 << QByteArray("--send <TEXT>")
                          << QByteArray();
    QTest::newRow("version") << QStringList{QStringLiteral("--version")} << 0 << QByteArray("vaziv 0.1\n")
                             << QByteArray();
    QTest::newRow("unknown") << QStringList{QStringLiteral("--frobnicate")} << 2 << QByteArray()
                             << QByteArray("vaziv: Unknown option 'frobnicate'");
    QTest::newRow("stray-word") << QStringList{QStringLiteral("hello")} << 2 << QByteArray()
                                << QByteArray("vaziv: Unexpected \"hello\"");
    QTest::newRow("send-no-text") << QStringList{QStringLiteral("--send")} << 2 << QByteArray()
                                  << QByteArray("Missing value after '--send'");
    QTest::newRow("two-words") << QStringList{QStringLiteral("--send"), QStringLiteral("a"),
                                              QStringLiteral("b")}
                               << 2 << QByteArray() << QByteArray("put it in quotes");
    QTest::newRow("two-sends") << QStringList{QStringLiteral("--send=a"), QStringLiteral("--send=b")} << 2
                               << QByteArray() << QByteArray("One --send at a time");
}

// The options, and what is not one, without a bar and without posting.
void tst_Send::options()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QSignalSpy posted(&fixture->service(), &LocalService::statusPosted);
    const Run run = runProgram(arguments);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(out.isEmpty() ? run.out.isEmpty() : run.out.contains(out), run.out.constData());
    QVERIFY2(err.isEmpty() ? run.err.isEmpty() : run.err.contains(err), run.err.constData());
    QCOMPARE(posted.size(), 0);
}

void tst_Send::withoutBar_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QString>("setUp"); // "", "logged-out", "rate-limited"
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("err");
    QTest::addColumn<QString>("posted"); // null: nothing posted

    const QStringList plain;
    const QString longText = repeated(QStringLiteral("x"), 141);
    QTest::newRow("text") << QStringList{QStringLiteral("--send"), QStringLiteral("hello there")}
                          << QByteArray() << plain << "" << 0 << QByteArray() << "hello there";
    QTest::newRow("equals") << QStringList{QStringLiteral("--send=a = b")} << QByteArray() << plain << "" << 0
                            << QByteArray() << "a = b";
    QTest::newRow("leading-dash") << QStringList{QStringLiteral("--send"), QStringLiteral("-1 for that")}
                                  << QByteArray() << plain << "" << 0 << QByteArray() << "-1 for that";
    QTest::newRow("stdin") << QStringList{QStringLiteral("--send"), QStringLiteral("-")}
                           << QByteArray("from standard input\n") << plain << "" << 0 << QByteArray()
                           << "from standard input";
    QTest::newRow("stdin-lines") << QStringList{QStringLiteral("--send"), QStringLiteral("-")}
                                 << QByteArray("two\nlines\r\n\n") << plain << "" << 0 << QByteArray()
                                 << "two\nlines";
    QTest::newRow("utf8") << QStringList{QStringLiteral("--send"),
                                         QString::fromUtf8("na\xc3\xafve \xf0\x9f\x98\x80")}
                          << QByteArray() << plain << "" << 0 << QByteArray()
                          << QString::fromUtf8("na\xc3\xafve \xf0\x9f\x98\x80");
    QTest::newRow("stdin-utf8") << QStringList{QStringLiteral("--send"), QStringLiteral("-")}
                                << QByteArray("caf\xc3\xa9 \xf0\x9f\x98\x80") << plain << "" << 0
                                << QByteArray() << QString::fromUtf8("caf\xc3\xa9 \xf0\x9f\x98\x80");
    QTest::newRow("exactly-140") << QStringList{QStringLiteral("--send"), longText.left(140)} << QByteArray()
                                 << plain << "" << 0 << QByteArray() << longText.left(140);
    QTest::newRow("too-long") << QStringList{QStringLiteral("--send"), longText} << QByteArray() << plain
                              << "" << 2 << QByteArray("has 141 characters, over the limit of 140")
                              << QString();
    QTest::newRow("stdin-too-long") << QStringList{QStringLiteral("--send"), QStringLiteral("-")}
                                    << longText.toUtf8() + '\n'
                                    << plain << "" << 2 << QByteArray("has 141 characters") << QString();
    QTest::newRow("stdin-huge") << QStringList{QStringLiteral("--send"), QStringLiteral("-")}
                                << QByteArray(200000, 'x') << plain << "" << 2
                                << QByteArray("more than 64 KiB") << QString();
    QTest::newRow("stdin-not-text") << QStringList{QStringLiteral("--send"), QStringLiteral("-")}
                                    << QByteArray("caf\xe9\n") << plain << "" << 2
                                    << QByteArray("Standard input is not UTF-8 text from byte 4 (0xe9) on")
                                    << QString();
    QTest::newRow("empty") << QStringList{QStringLiteral("--send"), QString()} << QByteArray() << plain << ""
                           << 2 << QByteArray("nothing to send") << QString();
    QTest::newRow("stdin-empty") << QStringList{QStringLiteral("--send"), QStringLiteral("-")}
                                 << QByteArray("\n") << plain << "" << 2 << QByteArray("nothing to send")
                                 << QString();
    // Today's interface counts by weight: 141 letters fit, 141 ideographs weigh 282.
    QTest::newRow("weighted-fits") << QStringList{QStringLiteral("--send"), longText} << QByteArray()
                                   << QStringList{QStringLiteral("VAZIV_API_VERSION=2")} << "" << 0
                                   << QByteArray() << longText;
    QTest::newRow("weighted-too-heavy")
        << QStringList{QStringLiteral("--send"), repeated(QStringLiteral("\u6f22"), 141)} << QByteArray()
        << QStringList{QStringLiteral("VAZIV_API_VERSION=2")} << "" << 2
        << QByteArray("counts 282 by the service's weights, over the limit of 280") << QString();
    // No display at all, and a platform that would need one: nothing of the GUI is started.
    QTest::newRow("no-display") << QStringList{QStringLiteral("--send"), QStringLiteral("headless")}
                                << QByteArray()
                                << QStringList{QStringLiteral("QT_QPA_PLATFORM=xcb"),
                                               QStringLiteral("DISPLAY"), QStringLiteral("WAYLAND_DISPLAY")}
                                << "" << 0 << QByteArray() << "headless";
    QTest::newRow("logged-out") << QStringList{QStringLiteral("--send"), QStringLiteral("hello")}
                                << QByteArray() << plain << "logged-out" << 1
                                << QByteArray("vaziv: Twitter: Vaziv is not logged in") << QString();
    QTest::newRow("refused") << QStringList{QStringLiteral("--send"), QStringLiteral("one too many")}
                             << QByteArray() << plain << "rate-limited" << 1
                             << QByteArray("vaziv: Twitter: The service limits posting until") << QString();
}

// Without a bar the post goes out with the stored login, and the program says how it went.
void tst_Send::withoutBar()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(QStringList, environment);
    QFETCH(QString, setUp);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, err);
    QFETCH(QString, posted);

    if (setUp == QLatin1String("logged-out"))
        QVERIFY(QFile::remove(fixture->home().settingsPath()));
    QSignalSpy posts(&fixture->service(), &LocalService::statusPosted);
    if (setUp == QLatin1String("rate-limited")) {
        fixture->service().setRateLimit(1);
        QCOMPARE(runProgram({QStringLiteral("--send"), QStringLiteral("the one allowed")}).exitCode, 0);
        posts.clear();
    }
    const Run run = runProgram(arguments, input, programEnvironment(environment));
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, exitCode);
    if (exitCode == 0) {
        QCOMPARE(run.out, QByteArray("Twitter: sent\n"));
        QCOMPARE(run.err, QByteArray());
    } else {
        QVERIFY2(run.err.contains(err), run.err.constData());
        QCOMPARE(run.out, QByteArray());
    }
    if (posted.isNull()) {
        QCOMPARE(posts.size(), 0);
    } else {
        QCOMPARE(posts.size(), 1);
        QCOMPARE(posts.first().at(1).toString(), posted);
    }
    // The outbox keeps what an account did not take, for the bar's next start; nothing of a post that went,
    // or of one never begun.
    const QStringList unsent = QDir(fixture->home().outboxFolder())
                                   .entryList({QStringLiteral("unsent-*.json")}, QDir::Files | QDir::Hidden);
    if (setUp == QLatin1String("rate-limited")) {
        QCOMPARE(unsent.size(), 1);
        const QByteArray kept =
            TestSupport::fileBytes(fixture->home().outboxFolder() + u'/' + unsent.first());
        QVERIFY2(kept.contains("one too many") && kept.contains("\"refused\""), kept.constData());
    } else {
        QCOMPARE(unsent, QStringList());
    }
}

void tst_Send::throughBar_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("setUp"); // "", "logged-out", "rate-limited"
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("err");
    QTest::addColumn<QString>("status"); // the window's status line afterwards
    QTest::addColumn<QString>("posted");

    QTest::newRow("text") << QStringList{QStringLiteral("--send"), QStringLiteral("from a script")}
                          << QByteArray() << "" << 0 << QByteArray() << "Message sent."
                          << "from a script";
    QTest::newRow("stdin") << QStringList{QStringLiteral("--send"), QStringLiteral("-")}
                           << QByteArray("piped in\n") << "" << 0 << QByteArray() << "Message sent."
                           << "piped in";
    QTest::newRow("too-long") << QStringList{QStringLiteral("--send"), repeated(QStringLiteral("y"), 150)}
                              << QByteArray() << "" << 2 << QByteArray("has 150 characters")
                              << "Ready to send." << QString();
    QTest::newRow("refused") << QStringList{QStringLiteral("--send"), QStringLiteral("over the limit")}
                             << QByteArray() << "rate-limited" << 1
                             << QByteArray("vaziv: Twitter: The service limits posting until")
                             << "Error communicating with Twitter." << QString();
    QTest::newRow("logged-out") << QStringList{QStringLiteral("--send"), QStringLiteral("hello")}
                                << QByteArray() << "logged-out" << 1 << QByteArray("Vaziv is not logged in")
                                << "Login required, press settings button" << QString();
}

// Through a running bar the window posts it and shows the outcome as for a typed post; what the user has
// typed meanwhile stays in the input line. A text that failed is kept for Up, as a typed one is.
void tst_Send::throughBar()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(QString, setUp);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, err);
    QFETCH(QString, status);
    QFETCH(QString, posted);

    if (setUp == QLatin1String("logged-out"))
        QVERIFY(QFile::remove(fixture->home().settingsPath()));
    if (setUp == QLatin1String("rate-limited")) {
        fixture->service().setRateLimit(1);
        QCOMPARE(runProgram({QStringLiteral("--send"), QStringLiteral("the one allowed")}).exitCode, 0);
    }
    QSignalSpy posts(&fixture->service(), &LocalService::statusPosted);
    TPirlMain window;
    Vaziv::BarInstance instance(Vaziv::barSocketPath(QGuiApplication::platformName()));
    QCOMPARE(instance.claim({}), std::nullopt);
    QVERIFY(instance.listening());
    instance.serve(&window);
    window.show();
    window.FlatEdit1->setText(QStringLiteral("a draft"));

    const Run run = runProgram(arguments, input);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, exitCode);
    if (exitCode == 0)
        QCOMPARE(run.out, QByteArray("Twitter: sent\n"));
    else
        QVERIFY2(run.err.contains(err), run.err.constData());
    QCOMPARE(window.Label1->text(), status);
    QCOMPARE(window.FlatEdit1->text(), QStringLiteral("a draft"));
    if (posted.isNull()) {
        QCOMPARE(posts.size(), 0);
    } else {
        QCOMPARE(posts.size(), 1);
        QCOMPARE(posts.first().at(1).toString(), posted);
    }
    if (setUp == QLatin1String("rate-limited")) {
        // Up swaps the failed text in.
        window.FlatEdit1->setFocus();
        QTest::keyClick(window.FlatEdit1, Qt::Key_Up);
        QCOMPARE(window.FlatEdit1->text(), QStringLiteral("over the limit"));
    }
}

// A post typed in the bar is on its way when a script posts: the script's waits for it, then goes.
void tst_Send::throughBarWhileTheWindowPosts()
{
    TPirlMain window;
    Vaziv::BarInstance instance(Vaziv::barSocketPath(QGuiApplication::platformName()));
    QCOMPARE(instance.claim({}), std::nullopt);
    instance.serve(&window);
    window.show();
    QSignalSpy posts(&fixture->service(), &LocalService::statusPosted);
    window.FlatEdit1->setText(QStringLiteral("typed"));
    QTest::mouseClick(window.JvSpeedButton1, Qt::LeftButton);
    QVERIFY(window.posts()->inFlight());
    const Run run = runProgram({QStringLiteral("--send"), QStringLiteral("scripted")});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(posts.size(), 2);
    QCOMPARE(posts.at(0).at(1).toString(), QStringLiteral("typed"));
    QCOMPARE(posts.at(1).at(1).toString(), QStringLiteral("scripted"));
    QCOMPARE(window.Label1->text(), QStringLiteral("Message sent."));
}

// A text that came back from an earlier post keeps where it came from while a script posts through the bar,
// so that sending it goes only where it was not taken, under its entry's key.
void tst_Send::throughBarLeavesTheDraftsOrigin()
{
    TPirlMain window;
    Vaziv::BarInstance instance(Vaziv::barSocketPath(QGuiApplication::platformName()));
    QCOMPARE(instance.claim({}), std::nullopt);
    instance.serve(&window);
    window.show();
    Vaziv::Outbox::Outbox *outbox = window.unsentTexts();
    const QString id = outbox->beginPost(QStringLiteral("came back"), {QStringLiteral("twitter")}).id;
    outbox->finishPost(id,
                       Vaziv::Outbox::AccountState{QStringLiteral("twitter"), Vaziv::Outbox::State::NotSent,
                                                   0, QStringLiteral("no connection")});
    window.FlatEdit1->setText(QStringLiteral("came back"));
    QVERIFY(outbox->moveToDraft(id));

    QSignalSpy posts(&fixture->service(), &LocalService::statusPosted);
    const Run run = runProgram({QStringLiteral("--send"), QStringLiteral("scripted")});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(posts.size(), 1);
    QCOMPARE(window.FlatEdit1->text(), QStringLiteral("came back"));
    QVERIFY(outbox->draftOrigin());
    QCOMPARE(outbox->draftOrigin()->id, id);
}

// Scripts that post at the same moment each get their own outcome; the bar sends one after another.
void tst_Send::throughBarOneAfterAnother()
{
    TPirlMain window;
    Vaziv::BarInstance instance(Vaziv::barSocketPath(QGuiApplication::platformName()));
    QCOMPARE(instance.claim({}), std::nullopt);
    instance.serve(&window);
    window.show();
    QSignalSpy posts(&fixture->service(), &LocalService::statusPosted);
    std::vector<std::unique_ptr<QProcess>> scripts;
    for (int i = 0; i < 3; ++i) {
        scripts.push_back(std::make_unique<QProcess>());
        scripts.back()->start(programPath(), {QStringLiteral("--send"), QStringLiteral("script %1").arg(i)});
    }
    for (const auto &script : scripts) {
        QTRY_COMPARE_WITH_TIMEOUT(script->state(), QProcess::NotRunning, 30000);
        QCOMPARE(script->exitCode(), 0);
        QCOMPARE(script->readAllStandardOutput(), QByteArray("Twitter: sent\n"));
    }
    QCOMPARE(posts.size(), 3);
    QStringList texts;
    for (const auto &post : std::as_const(posts))
        texts << post.at(1).toString();
    texts.sort();
    QCOMPARE(texts, (QStringList{QStringLiteral("script 0"), QStringLiteral("script 1"),
                                 QStringLiteral("script 2")}));
}

void tst_Send::toEveryAccount_data()
{
    QTest::addColumn<bool>("throughBar");
    QTest::addColumn<QString>(
        "setUp"); // "", "logged-out", "mastodon-cut", "mastodon-rate-limited", "accounts-damaged"
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    QTest::addColumn<int>("servicePosts");
    QTest::addColumn<int>("mastodonPosts");

    const QByteArray both = "Twitter: sent\n@localuser@localhost: sent\n";
    // The Mastodon account's limit is 100 here: 120 letters fit the service's 140 but not Mastodon's count.
    const QString tooLong = repeated(QStringLiteral("m"), 120);
    const QByteArray over = "counts 120 characters for @localuser@localhost, over its limit of 100; it was "
                            "neither sent nor cut";
    for (const bool bar : {false, true}) {
        const char *where = bar ? "bar" : "windowless";
        QTest::addRow("%s-both", where) << bar << ""
                                        << "to both" << 0 << both << QByteArray() << 1 << 1;
        QTest::addRow("%s-too-long-for-one", where)
            << bar << "" << tooLong << 2 << QByteArray() << over << 0 << 0;
        // Without the service's login a checked Mastodon account still takes the post, as from the window.
        QTest::addRow("%s-service-logged-out", where)
            << bar << "logged-out"
            << "only there" << 0 << QByteArray("@localuser@localhost: sent\n") << QByteArray() << 0 << 1;
        // Taken by one, not by the other: 1, each account said, the one that may have posted so named.
        QTest::addRow("%s-mastodon-answer-lost", where)
            << bar << "mastodon-cut"
            << "lost on the way" << 1 << QByteArray("Twitter: sent\n")
            << QByteArray("vaziv: @localuser@localhost: ") << 1 << 1;
        QTest::addRow("%s-mastodon-refuses", where) << bar << "mastodon-rate-limited"
                                                    << "one too many" << 1 << QByteArray("Twitter: sent\n")
                                                    << QByteArray("vaziv: @localuser@localhost: ") << 1 << 0;
    }
    // Without a window an accounts file that does not read back leaves the chosen accounts unknown:
    // nothing goes anywhere.
    QTest::newRow("windowless-accounts-damaged")
        << false << "accounts-damaged"
        << "to whom?" << 1 << QByteArray() << QByteArray("Nothing was sent.") << 0 << 0;
}

// With a Mastodon account checked, --send posts to every chosen account through the posting seam, with or
// without a bar, and exits with 0 only when every one took it.
void tst_Send::toEveryAccount()
{
    QFETCH(bool, throughBar);
    QFETCH(QString, setUp);
    QFETCH(QString, text);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QFETCH(int, servicePosts);
    QFETCH(int, mastodonPosts);

    const QString added = fixture->addMastodonAccount(100);
    QVERIFY2(added.isEmpty(), qPrintable(added));
    LocalMastodon &mastodon = fixture->service().mastodon();
    if (setUp == QLatin1String("logged-out"))
        QVERIFY(QFile::remove(fixture->home().settingsPath()));
    if (setUp == QLatin1String("mastodon-rate-limited")) {
        mastodon.setRateLimit(1);
        QCOMPARE(runProgram({QStringLiteral("--send"), QStringLiteral("the one allowed")}).exitCode, 0);
    }
    if (setUp == QLatin1String("mastodon-cut"))
        mastodon.cutAnswersAfterPosting(1);
    if (setUp == QLatin1String("accounts-damaged")) {
        QFile file(Vaziv::Accounts::accountsFilePath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("{\"accounts\": [");
    }
    QSignalSpy posts(&fixture->service(), &LocalService::statusPosted);
    QSignalSpy toots(&mastodon, &LocalMastodon::statusPosted);

    std::unique_ptr<TPirlMain> window;
    std::unique_ptr<Vaziv::BarInstance> instance;
    if (throughBar) {
        window = std::make_unique<TPirlMain>();
        instance =
            std::make_unique<Vaziv::BarInstance>(Vaziv::barSocketPath(QGuiApplication::platformName()));
        QCOMPARE(instance->claim({}), std::nullopt);
        instance->serve(window.get());
        window->show();
    }
    const Run run = runProgram({QStringLiteral("--send"), text});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(run.out, out);
    QVERIFY2(err.isEmpty() ? run.err.isEmpty() : run.err.contains(err), run.err.constData());
    if (setUp == QLatin1String("mastodon-cut"))
        QVERIFY2(run.err.contains("may have been"), run.err.constData());
    QCOMPARE(posts.size(), servicePosts);
    QCOMPARE(toots.size(), mastodonPosts);
    for (const auto &toot : std::as_const(toots))
        QCOMPARE(toot.at(1).toString(), text);
    // The service's row, checked without a login, was passed over: the bar says so.
    if (window && exitCode == 0)
        QCOMPARE(window->Label1->text(), setUp == QLatin1String("logged-out")
                                             ? QStringLiteral("Not sent to Twitter: logged out.")
                                             : QStringLiteral("Message sent."));
}

void tst_Send::notText_data()
{
    QTest::addColumn<bool>("fromInput"); // the text on standard input, or as the argument
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("err");

    const auto row = [](const QByteArray &name, bool fromInput, const QByteArray &bytes,
                        const QByteArray &err) {
        QTest::newRow(name.constData()) << fromInput << bytes << err;
    };
    // The same bytes are refused the same way wherever they come from.
    for (const bool input : {false, true}) {
        const QByteArray what = input ? "Standard input" : "The text";
        const auto name = [&](const char *n) { return QByteArray(input ? "stdin-" : "argument-") + n; };
        row(name("cut-short-at-end"), input, "caf\xe9", what + " is not UTF-8 text from byte 4 (0xe9) on");
        row(name("cut-short-inside"), input, "caf\xc3 ok", what + " is not UTF-8 text from byte 4 (0xc3) on");
        row(name("stray-continuation"), input, "\x80x", what + " is not UTF-8 text from byte 1 (0x80) on");
        row(name("overlong"), input, "a/\xc0\xaf", what + " is not UTF-8 text from byte 3 (0xc0) on");
        row(name("surrogate"), input, "ab\xed\xa0\x80", what + " is not UTF-8 text from byte 3 (0xed) on");
        row(name("past-unicode"), input, "\xf4\x90\x80\x80",
            what + " is not UTF-8 text from byte 1 (0xf4) on");
    }
    // An argument cannot hold a NUL; standard input can.
    row("stdin-nul", true, QByteArray("ab\0c", 4), "Standard input holds a NUL at byte 3");
    row("stdin-cut-after-lines", true, "ok\n\xe2\x82",
        "Standard input is not UTF-8 text from byte 4 (0xe2) on");
}

// Text that is not UTF-8 is refused wherever it comes from, with the byte where it stops being text, and
// nothing is tried.
void tst_Send::notText()
{
    QFETCH(bool, fromInput);
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, err);
    QSignalSpy posted(&fixture->service(), &LocalService::statusPosted);
    const Run run = fromInput ? runProgram({QStringLiteral("--send"), QStringLiteral("-")}, bytes)
                              : runWithArgumentBytes(bytes);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains("vaziv: " + err + "; nothing was sent."), run.err.constData());
    QCOMPARE(run.out, QByteArray());
    QCOMPARE(posted.size(), 0);
}

void tst_Send::barRefusesWhatIsNoText_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("nul") << QByteArray(R"({"request":"send","text":"a\u0000b"})");
    QTest::newRow("half-a-pair") << QByteArray(R"({"request":"send","text":"a\ud800b"})");
}

// A client of the bar's own user that writes its JSON itself can put into a text, with escapes, what no
// text read from outside may hold: the bar refuses it as a text the command line would refuse.
void tst_Send::barRefusesWhatIsNoText()
{
    QFETCH(QByteArray, request);
    TPirlMain window;
    const QString path = Vaziv::barSocketPath(QGuiApplication::platformName());
    Vaziv::BarInstance instance(path);
    QCOMPARE(instance.claim({}), std::nullopt);
    instance.serve(&window);
    QSignalSpy posts(&fixture->service(), &LocalService::statusPosted);
    QLocalSocket client;
    client.connectToServer(path);
    QTRY_COMPARE(client.state(), QLocalSocket::ConnectedState);
    client.write(request + '\n');
    QTRY_VERIFY(client.canReadLine());
    const std::optional<Vaziv::SendReply> reply = Vaziv::parseSendReply(client.readLine().trimmed());
    QVERIFY(reply);
    QVERIFY(reply->textRefused);
    QVERIFY2(reply->refused.contains(QLatin1String("NUL or half of a UTF-16 pair")),
             qPrintable(reply->refused));
    QTest::qWait(200);
    QCOMPARE(posts.size(), 0);
}

void tst_Send::plantedFolder_data()
{
    QTest::addColumn<QString>("folderOwner"); // "self", "other"
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<QString>("socketOwner");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("err");

    QTest::newRow("folder-of-another")
        << "other" << 0700 << "self" << 0 << QByteArray("is not a folder of this user's own");
    QTest::newRow("folder-open-to-all")
        << "self" << 0777 << "self" << 0 << QByteArray("Other users may enter the folder");
    QTest::newRow("socket-of-another")
        << "self" << 0700 << "other" << 0 << QByteArray("is not a socket of this user's own");
    // The user's own bar, stuck: nothing goes out, and the wait ends.
    QTest::newRow("own-bar-stuck") << "self" << 0700 << "self" << 1
                                   << QByteArray("does not take connections: It did not take the connection "
                                                 "within 5 seconds. Nothing was sent.");
}

// Without a runtime folder (as under cron) the bar's socket is looked for in the temporary folder, where
// another user may have put the folder first, and a socket in it that never takes a connection. Such a
// folder is not asked at all: the post goes out without a bar, at once.
void tst_Send::plantedFolder()
{
    QFETCH(QString, folderOwner);
    QFETCH(int, folderMode);
    QFETCH(QString, socketOwner);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, err);
    const bool other = folderOwner == QLatin1String("other") || socketOwner == QLatin1String("other");
    if (other && geteuid() != 0)
        QSKIP("only root can give a file to another user");
    constexpr uid_t Nobody = 65534;

    QTemporaryDir temporary;
    QVERIFY(temporary.isValid());
    const QString folder = temporary.path() + QStringLiteral("/vaziv-") + QString::number(geteuid());
    QVERIFY(QDir().mkdir(folder));
    const QString socketPath = folder + QStringLiteral("/bar-offscreen");
    const FullSocket planted(socketPath);
    QVERIFY(planted.full);
    const QByteArray name = QFile::encodeName(folder);
    QCOMPARE(::chmod(name.constData(), mode_t(folderMode)), 0);
    if (socketOwner == QLatin1String("other"))
        QCOMPARE(::chown(QFile::encodeName(socketPath).constData(), Nobody, Nobody), 0);
    if (folderOwner == QLatin1String("other"))
        QCOMPARE(::chown(name.constData(), Nobody, Nobody), 0);

    QSignalSpy posted(&fixture->service(), &LocalService::statusPosted);
    const Run run = runProgram(
        {QStringLiteral("--send"), QStringLiteral("from cron")}, {},
        programEnvironment({QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral("TMPDIR=") + temporary.path(),
                            QStringLiteral("QT_QPA_PLATFORM=offscreen")}),
        30000);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(err), run.err.constData());
    if (exitCode == 0) {
        QCOMPARE(run.out, QByteArray("Twitter: sent\n"));
        QCOMPARE(posted.size(), 1);
        QCOMPARE(posted.first().at(1).toString(), QStringLiteral("from cron"));
    } else {
        QCOMPARE(posted.size(), 0);
    }
    QCOMPARE(::chown(name.constData(), geteuid(), getegid()), 0); // for the clean-up
}

QTEST_MAIN(tst_Send)
#include "tst_send.moc"
