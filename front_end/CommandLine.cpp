#include "CommandLine.h"

#include "AccountsFlow.h"
#include "AccountsStore.h"
#include "BarInstance.h"
#include "BlueskyAccount.h"
#include "Config.h"
#include "ConsumerKeys.h"
#include "CredentialStore.h"
#include "DataProtection.h"
#include "LocalChannel.h"
#include "MastodonAccount.h"
#include "OAuth2Session.h"
#include "Outbox.h"
#include "PostFlow.h"
#include "Poster.h"
#include "TwitterAccount.h"
#include "TwitterLib.h"
#include "VazivVersion.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QStringDecoder>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include <unistd.h>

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
        QStringLiteral("Post TEXT, or standard input for \"-\", and end: to the service's login and every "
                       "account checked in the \"Accounts\" dialog, through the running bar when one runs "
                       "on this display (its window shows the outcome), otherwise without a window, with "
                       "the stored logins. Waits for the outcome and prints it, one line per account. "
                       "Exits with 0 when every account took it, 1 when one did not, 2 when nothing was "
                       "tried (an unknown option, an empty text, one over a limit)."),
        QStringLiteral("TEXT")};
    // Qt's platform option, which also tells which display's bar to look for.
    QCommandLineOption platform{QStringLiteral("platform"), QStringLiteral("The Qt platform."),
                                QStringLiteral("NAME")};

    void addTo(QCommandLineParser &parser)
    {
        parser.setApplicationDescription(
            QStringLiteral("A bar that stays on top, for posting short status updates.\n"
                           "Without options it starts the bar, or brings forward the one that runs on this "
                           "display.\nIts global shortcut, Ctrl+Alt+Shift+V unless GlobalShortcut in the "
                           "settings file names another, goes through the desktop's GlobalShortcuts portal, "
                           "or a key grab on X11. On Wayland without the portal, bind the command \"vaziv\" "
                           "to a key in the desktop's keyboard settings: it brings the running bar "
                           "forward.\nIt also takes Qt's options, such as -platform NAME."));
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
            // The clients' reasons are phrases ("the service says: ..."), made a sentence here.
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

// The service's OAuth 2.0 pair made ready for a post, as the bar does it: renewed when it ends soon (or
// with `force`, after a 401), or first made from the stored OAuth 1.0a login without a browser. Empty when
// the client holds a good token, otherwise why not.
QString readyOAuth2(Vaziv::OAuth2::OAuth2Session &session, TwitterCli &client, bool force)
{
    using namespace Vaziv::OAuth2;
    Outcome outcome;
    QEventLoop loop;
    QObject::connect(&session, &OAuth2Session::finished, &loop, [&](const Outcome &o) {
        outcome = o;
        loop.quit();
    });
    if (session.tokens().usable()) {
        session.ensureFresh(force);
    } else {
        if (oauth1Retired(QDateTime::currentSecsSinceEpoch()))
            return QStringLiteral(
                "The service no longer takes this kind of login; add the app's Client ID under "
                "\"Application keys...\" and log in again.");
        session.migrate();
    }
    loop.exec();
    if (!outcome.ok)
        return outcome.problem;
    client.BearerToken = session.tokens().accessToken;
    const QStringList missing = missingScopes(session.tokens().scope, scopesForPost(false));
    return session.tokens().scope.isEmpty() ? QString() : scopeProblem(missing);
}

// Every post that leaves without a window goes out here: through `flow` to the accounts `ids`, waiting for
// each to end. Its entry is in the outbox before the first byte goes out, and what each account said is
// written there as it ends.
QList<Vaziv::Posting::Result> sendWithoutWindow(PostFlow &flow, const QString &text, const QStringList &ids)
{
    QList<Vaziv::Posting::Result> results;
    bool done = false;
    QEventLoop loop;
    QObject::connect(&flow, &PostFlow::finished, &loop,
                     [&](const Vaziv::Posting::Post &, const QList<Vaziv::Posting::Result> &all) {
                         results = all;
                         done = true;
                         loop.quit();
                     });
    QStringList accountIds;
    const Vaziv::Posting::Post post = flow.beginTo(ids, text, &accountIds, {}, PostFlow::Origin::None);
    flow.send(post, accountIds);
    if (!done) // a start failure ends within send()
        loop.exec();
    return results;
}

// Without a window: the service's login as the window stores it and the accounts of the accounts file,
// through the posting seam as the window posts. Nothing goes anywhere unless every chosen account can be
// asked, so that sending again never repeats a post where it was taken.
int postWithStoredLogins(const QString &text)
{
    const Vaziv::Accounts::AccountList list = Vaziv::Accounts::loadAccounts();
    if (!list.error.isEmpty()) {
        err(list.error + QStringLiteral(" Nothing was sent."));
        return ExitNotTaken;
    }
    const StoredLogin stored = LoadSettings();
    // With interface 2 and a Client ID the service's login is its OAuth 2.0 pair, or the OAuth 1.0a login
    // it is made from.
    std::unique_ptr<Vaziv::OAuth2::OAuth2Session> oauth2;
    if (Vaziv::Config::oauth2Login()) {
        oauth2 = std::make_unique<Vaziv::OAuth2::OAuth2Session>(
            Vaziv::OAuth2::Client{Vaziv::Config::clientId(), Vaziv::Config::clientSecret()},
            Vaziv::Config::apiBase());
        oauth2->load();
    }
    const bool hasPair = oauth2 && oauth2->tokens().usable();
    const QStringList ids =
        TAccountsFlow::targetsOf(list, hasPair || (stored.error.isEmpty() && !stored.token.isEmpty()));
    const bool toService = ids.contains(Vaziv::Accounts::ServiceId);
    if (const QString problem =
            Vaziv::textProblem(text, TAccountsFlow::countRulesOf(list, ids, Vaziv::Config::apiVersion()));
        !problem.isEmpty()) {
        err(problem);
        return ExitUsage;
    }
    const auto serviceProblem = [](const QString &reason) {
        err(Vaziv::Accounts::ServiceName + QStringLiteral(": ") + reason +
            QStringLiteral(" Nothing was sent."));
        return ExitNotTaken;
    };

    // As from the bar: the post is on disk before its first byte goes out, under its entry's id as its key,
    // and what each account said is written when it ends; what was not taken comes back in the bar.
    Vaziv::Outbox::Outbox outbox;
    PostFlow flow(&outbox);
    Vaziv::Posting::Poster &poster = *flow.poster();
    std::unique_ptr<TwitterCli> client;
    if (toService && hasPair) {
        client = std::make_unique<TwitterCli>(QString(), QString());
        client->RefURL = Vaziv::Config::makerUrl();
        if (const QString problem = readyOAuth2(*oauth2, *client, false); !problem.isEmpty())
            return serviceProblem(problem);
        flow.setServiceClient(client.get());
    } else if (toService) {
        if (!stored.error.isEmpty())
            return serviceProblem(stored.error);
        QString secret = stored.tokenSecret;
        if (!stored.token.isEmpty() && secret.isEmpty() && !stored.sealedSecret.isEmpty()) {
            QString why;
            const std::optional<QByteArray> plain = Vaziv::unprotectData(stored.sealedSecret, &why);
            if (!plain)
                return serviceProblem(QStringLiteral("The saved login cannot be opened. ") + why);
            secret = QString::fromUtf8(*plain);
        }
        if (stored.token.isEmpty() || secret.isEmpty())
            return serviceProblem(
                QStringLiteral("Vaziv is not logged in: start it and log in with the key button.") +
                (stored.secretProblem.isEmpty() ? QString() : u' ' + stored.secretProblem));
        client = std::make_unique<TwitterCli>(
            Vaziv::Config::consumerKey(),
            Vaziv::Config::consumerSecretSealed() ? QString() : Vaziv::Config::consumerSecret());
        if (!oauth2 && !ProvideConsumerKeys(client.get()))
            return serviceProblem(
                QStringLiteral("No application keys are configured: enter them in the bar's "
                               "\"Application keys\" dialog, or set VAZIV_CONSUMER_KEY and "
                               "VAZIV_CONSUMER_SECRET."));
        client->RefURL = Vaziv::Config::makerUrl();
        client->SetStoredLogin(stored.token, secret);
        if (oauth2) {
            // The move, at the first post with a Client ID: the stored login's own exchange, no browser.
            oauth2->setOAuth1Login(stored.token, secret);
            if (const QString problem = readyOAuth2(*oauth2, *client, false); !problem.isEmpty())
                return serviceProblem(problem);
        }
        flow.setServiceClient(client.get());
    }
    // What a Bluesky account learns while posting (a renewed session, the record keys of its posts, a
    // session ended for good) goes into the accounts file as the bar would write it.
    const auto updateRow = [](const QString &id,
                              const std::function<void(Vaziv::Accounts::Account &)> &change) {
        Vaziv::Accounts::AccountList now = Vaziv::Accounts::loadAccounts();
        if (Vaziv::Accounts::Account *row = now.find(id); row && now.error.isEmpty()) {
            change(*row);
            Vaziv::Accounts::saveAccounts(now);
        }
    };
    for (const Vaziv::Accounts::Account &a : list.accounts) {
        if (!ids.contains(a.id))
            continue;
        const QUrl server(a.values.value(QLatin1StringView("server")).toString());
        if (a.kind == QLatin1String("mastodon")) {
            poster.addAccount(new Vaziv::Mastodon::MastodonAccount(
                server, a.secrets.value(QStringLiteral("token")), a.name, &poster));
        } else if (a.kind == QLatin1String("bluesky")) {
            auto *bluesky = new Vaziv::Bluesky::BlueskyAccount(
                server, a.values.value(QLatin1StringView("did")).toString(),
                a.values.value(QLatin1StringView("handle")).toString(),
                a.secrets.value(QStringLiteral("access")), a.secrets.value(QStringLiteral("refresh")),
                a.values.value(QLatin1StringView("records")).toObject(), &poster);
            const QString id = a.id;
            QObject::connect(bluesky, &Vaziv::Bluesky::BlueskyAccount::sessionChanged, &poster,
                             [id, updateRow](const QByteArray &access, const QByteArray &refresh) {
                                 updateRow(id, [&](Vaziv::Accounts::Account &row) {
                                     row.secrets.insert(QStringLiteral("access"), access);
                                     row.secrets.insert(QStringLiteral("refresh"), refresh);
                                     row.values.remove(QStringLiteral("needsPassword"));
                                 });
                             });
            QObject::connect(bluesky, &Vaziv::Bluesky::BlueskyAccount::recordsChanged, &poster,
                             [id, updateRow](const QJsonObject &records) {
                                 updateRow(id, [&](Vaziv::Accounts::Account &row) {
                                     row.values.insert(QStringLiteral("records"), records);
                                 });
                             });
            QObject::connect(bluesky, &Vaziv::Bluesky::BlueskyAccount::loginNeeded, &poster, [id, updateRow] {
                updateRow(id, [](Vaziv::Accounts::Account &row) {
                    row.values.insert(QStringLiteral("needsPassword"), true);
                });
            });
            poster.addAccount(bluesky);
        }
    }

    // A 401 to a Bearer token is an answer, so no post was made: renewed once, the post goes again. Only a
    // post to the service alone, as another account's must never go twice.
    Vaziv::Posting::Post held;
    QStringList heldIds;
    bool retried = false;
    if (oauth2 && client) {
        flow.holdServicePost = [&](const Vaziv::Posting::Post &post, const QStringList &accountIds) {
            held = post;
            heldIds = accountIds;
            return false;
        };
        flow.retryResults = [&](const QList<Vaziv::Posting::Result> &all) {
            if (retried || all.size() != 1 || all.first().httpStatus != 401 ||
                all.first().account != Vaziv::Accounts::ServiceId)
                return false;
            retried = true;
            if (!readyOAuth2(*oauth2, *client, true).isEmpty())
                return false;
            flow.sendNow(held, heldIds);
            return true;
        };
    }
    QList<Vaziv::Posting::Result> results = sendWithoutWindow(flow, text, ids);
    // Said in the order of the user's list, not in the order the networks answered.
    std::stable_sort(results.begin(), results.end(), [&](const auto &x, const auto &y) {
        return ids.indexOf(x.account) < ids.indexOf(y.account);
    });
    QList<Vaziv::SendOutcome> outcomes;
    for (const Vaziv::Posting::Result &r : results) {
        const Vaziv::Accounts::Account *a = list.find(r.account);
        QString reason = r.reason;
        if (r.outcome == Vaziv::Posting::Outcome::MayHavePosted &&
            !reason.contains(QLatin1String("may have been")))
            reason = reason.trimmed() + QStringLiteral(" It may have been posted.");
        outcomes.append(
            {a ? a->name : r.account, r.outcome == Vaziv::Posting::Outcome::Sent, reason.trimmed()});
    }
    return report(outcomes);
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
    if (text.isEmpty()) {
        err(QStringLiteral("There is nothing to send: the text is empty."));
        return ExitUsage;
    }
    const QString socket = Vaziv::barSocketPath(platform);
    const Vaziv::LocalChannel::Answer answer =
        socket.isEmpty() ? Vaziv::LocalChannel::Answer{}
                         : Vaziv::LocalChannel::ask(socket, Vaziv::sendRequest(text), SendTimeoutMs);
    switch (answer.status) {
    case Vaziv::LocalChannel::Answer::NoPeer:
        return postWithStoredLogins(text);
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
    // Standard output and error carry the outcome for a script; the notes the clients log on the way would
    // only repeat it (QT_LOGGING_RULES still brings them back).
    QLoggingCategory::setFilterRules(QStringLiteral("vaziv.*.info=false"));
    QCoreApplication::setApplicationName(QStringLiteral("vaziv"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(Vaziv::Version));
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
        out(QStringLiteral("vaziv ") + QString::fromLatin1(Vaziv::Version));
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
