#include "CommandLine.h"

#include "BarInstance.h"
#include "Config.h"
#include "CredentialStore.h"
#include "DataProtection.h"
#include "KeysDialog.h"
#include "LocalChannel.h"
#include "Poster.h"
#include "TwitterAccount.h"
#include "TwitterLib.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QStringDecoder>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#ifndef VAZIV_VERSION
#define VAZIV_VERSION "0.1"
#endif

namespace {

constexpr int ExitNotTaken = 1;
constexpr int ExitUsage = 2;
// A post from a script waits this long for the running bar to tell how it went.
constexpr int SendTimeoutMs = 10 * 60 * 1000;
// More than any post can hold, counted in bytes of standard input.
constexpr qsizetype MaximumInput = 64 * 1024;

void out(const QString &text)
{
    std::fputs(qPrintable(text + u'\n'), stdout);
    std::fflush(stdout);
}

void err(const QString &text)
{
    std::fputs(qPrintable(QStringLiteral("vaziv: ") + text + u'\n'), stderr);
}

struct Options
{
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("Show these options and end.")};
    QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")},
                               QStringLiteral("Show the version and end.")};
    QCommandLineOption send{
        QStringLiteral("send"),
        QStringLiteral("Post TEXT, or standard input for \"-\", and end: through the running "
                       "bar when one runs on this display (its window shows the outcome), "
                       "otherwise without a window, with the stored login. Waits for the "
                       "outcome and prints it."),
        QStringLiteral("TEXT")};
    // Qt's platform option, which also tells which display's bar to look for.
    QCommandLineOption platform{QStringLiteral("platform"), QStringLiteral("The Qt platform."),
                                QStringLiteral("NAME")};

    void addTo(QCommandLineParser &parser)
    {
        parser.setApplicationDescription(
            QStringLiteral("A bar that stays on top, for posting short status updates.\n"
                           "Without options it starts the bar, or brings forward the one that runs on this "
                           "display.\nIt also takes Qt's options, such as -platform NAME."));
        // Qt's own options have one dash and whole words ("-platform"), which must not be read as letters.
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        platform.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOptions({help, version, send, platform});
    }
};

int report(const QList<Vaziv::SendOutcome> &outcomes)
{
    bool all = !outcomes.isEmpty();
    for (const Vaziv::SendOutcome &o : outcomes) {
        if (o.sent) {
            out(o.account + QStringLiteral(": sent"));
        } else {
            all = false;
            // The client's reasons are phrases ("the service says: ..."), made a sentence here.
            QString reason =
                o.reason.isEmpty() ? QStringLiteral("The post failed; no reason is known.") : o.reason;
            reason[0] = reason[0].toUpper();
            if (!reason.endsWith(u'.'))
                reason += u'.';
            err(o.account + QStringLiteral(": ") + reason);
        }
    }
    return all ? 0 : ExitNotTaken;
}

Vaziv::SendOutcome notSent(const QString &reason)
{
    return {QStringLiteral("Twitter"), false, reason};
}

// The one place that posts without a window: the service's login as the window stores it, through the
// posting seam as the window posts.
QList<Vaziv::SendOutcome> PostWithStoredLogin(const QString &text)
{
    const StoredLogin stored = LoadSettings();
    if (!stored.error.isEmpty())
        return {notSent(stored.error)};
    QString secret = stored.tokenSecret;
    if (!stored.token.isEmpty() && secret.isEmpty() && !stored.sealedSecret.isEmpty()) {
        QString why;
        const std::optional<QByteArray> plain = Vaziv::unprotectData(stored.sealedSecret, &why);
        if (!plain)
            return {notSent(QStringLiteral("The saved login cannot be opened. ") + why)};
        secret = QString::fromUtf8(*plain);
    }
    if (stored.token.isEmpty() || secret.isEmpty())
        return {notSent(QStringLiteral("Vaziv is not logged in: start it and log in with the key button.") +
                        (stored.secretProblem.isEmpty() ? QString() : u' ' + stored.secretProblem))};

    TwitterCli client(Vaziv::Config::consumerKey(),
                      Vaziv::Config::consumerSecretSealed() ? QString() : Vaziv::Config::consumerSecret());
    if (!ProvideConsumerKeys(&client))
        return {notSent(QStringLiteral("No application keys are configured: enter them in the bar's "
                                       "\"Application keys\" dialog, or set VAZIV_CONSUMER_KEY and "
                                       "VAZIV_CONSUMER_SECRET."))};
    client.RefURL = Vaziv::Config::makerUrl();
    client.SetStoredLogin(stored.token, secret);
    Vaziv::Posting::Poster poster;
    Vaziv::Posting::TwitterAccount account(&client);
    poster.addAccount(&account);
    QList<Vaziv::Posting::Result> results;
    bool done = false;
    QEventLoop loop;
    QObject::connect(&poster, &Vaziv::Posting::Poster::finished, &loop,
                     [&](const Vaziv::Posting::Post &, const QList<Vaziv::Posting::Result> &all) {
                         results = all;
                         done = true;
                         loop.quit();
                     });
    Vaziv::Posting::Post post;
    post.text = text;
    poster.send(post);
    if (!done) // a start failure ends within send()
        loop.exec();
    QList<Vaziv::SendOutcome> outcomes;
    for (const Vaziv::Posting::Result &r : std::as_const(results)) {
        QString name = r.account;
        for (const Vaziv::Posting::Account *a : poster.accounts())
            if (a->id() == r.account)
                name = a->displayName();
        outcomes.append({name, r.outcome == Vaziv::Posting::Outcome::Sent, r.reason});
    }
    return outcomes;
}

std::optional<QString> readStandardInput()
{
    QByteArray bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err(QStringLiteral("Cannot read standard input: %1")
                    .arg(QString::fromLocal8Bit(std::strerror(errno))));
            return std::nullopt;
        }
        bytes.append(buffer, n);
        if (bytes.size() > MaximumInput) {
            err(QStringLiteral("Standard input holds more than %1 KiB, far more than a post can; nothing was "
                               "sent.")
                    .arg(MaximumInput / 1024));
            return std::nullopt;
        }
    }
    QStringDecoder decode(QStringDecoder::System);
    QString text = decode(bytes);
    if (decode.hasError()) {
        err(QStringLiteral("Standard input is not text in the locale's encoding; nothing was sent."));
        return std::nullopt;
    }
    // The line end that echo and editors put after the last line is no part of the post.
    while (text.endsWith(u'\n') || text.endsWith(u'\r'))
        text.chop(1);
    return text;
}

int sendText(const QString &text, const QString &platform)
{
    if (const QString problem = Vaziv::textProblem(text, Vaziv::Config::apiVersion()); !problem.isEmpty()) {
        err(problem);
        return ExitUsage;
    }
    const QString socket = Vaziv::barSocketPath(platform);
    const Vaziv::LocalChannel::Answer answer =
        socket.isEmpty() ? Vaziv::LocalChannel::Answer{}
                         : Vaziv::LocalChannel::ask(socket, Vaziv::sendRequest(text), SendTimeoutMs);
    switch (answer.status) {
    case Vaziv::LocalChannel::Answer::NoPeer:
        return report(PostWithStoredLogin(text));
    case Vaziv::LocalChannel::Answer::OtherUser:
        err(answer.error);
        return ExitNotTaken;
    case Vaziv::LocalChannel::Answer::NoAnswer:
        err(QStringLiteral("The running bar (process %1) did not say how the post went: %2 It may have been "
                           "sent.")
                .arg(answer.peerPid)
                .arg(answer.error));
        return ExitNotTaken;
    case Vaziv::LocalChannel::Answer::Answered:
        break;
    }
    const std::optional<Vaziv::SendReply> reply = Vaziv::parseSendReply(answer.line);
    if (!reply) {
        err(QStringLiteral(
            "The running bar gave an answer that cannot be read; the post may have been sent."));
        return ExitNotTaken;
    }
    if (!reply->refused.isEmpty()) {
        err(reply->refused);
        return reply->textRefused ? ExitUsage : ExitNotTaken;
    }
    return report(reply->outcomes);
}

} // namespace

bool IsCommandLineRequest(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "--") == 0)
            break;
        for (const char *name :
             {"--send", "-h", "--help", "-help", "--help-all", "-v", "--version", "-version"})
            if (std::strcmp(arg, name) == 0)
                return true;
        if (std::strncmp(arg, "--send=", 7) == 0)
            return true;
    }
    return false;
}

int RunCommandLine(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vaziv"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VAZIV_VERSION));
    QCommandLineParser parser;
    Options options;
    options.addTo(parser);
    if (!parser.parse(QCoreApplication::arguments())) {
        err(parser.errorText() + QStringLiteral(" (vaziv --help lists the options)"));
        return ExitUsage;
    }
    if (parser.isSet(options.help)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    if (parser.isSet(options.version)) {
        out(QStringLiteral("vaziv " VAZIV_VERSION));
        return 0;
    }
    if (!parser.positionalArguments().isEmpty()) {
        err(QStringLiteral("Unexpected \"%1\": --send takes one text, so put it in quotes.")
                .arg(parser.positionalArguments().first()));
        return ExitUsage;
    }
    const QStringList texts = parser.values(options.send);
    if (texts.size() != 1) {
        err(QStringLiteral("One --send at a time."));
        return ExitUsage;
    }
    std::optional<QString> text = texts.first();
    if (*text == QLatin1String("-"))
        text = readStandardInput();
    if (!text)
        return ExitUsage;
    const QString platform = parser.isSet(options.platform) ? parser.value(options.platform)
                                                            : qEnvironmentVariable("QT_QPA_PLATFORM");
    return sendText(*text, platform);
}

std::optional<int> CheckBarArguments(const QStringList &arguments)
{
    QCommandLineParser parser;
    Options options;
    options.addTo(parser);
    if (!parser.parse(arguments)) {
        err(parser.errorText() + QStringLiteral(" (vaziv --help lists the options)"));
        return ExitUsage;
    }
    if (!parser.positionalArguments().isEmpty()) {
        err(QStringLiteral("Unexpected \"%1\" (vaziv --help lists the options).")
                .arg(parser.positionalArguments().first()));
        return ExitUsage;
    }
    return std::nullopt;
}
