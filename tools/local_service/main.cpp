// vaziv-local-service: the local OAuth 1.0 service on 127.0.0.1, for running the program offline and
// for end-to-end tests. Its consumer key and secret are the program's own settings.
#include "Config.h"
#include "LocalMastodon.h"
#include "LocalOAuth2.h"
#include "LocalService.h"
#include "TlsFront.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>

#include <cstdio>
#include <cstdlib>

namespace {

// Status texts come from the network: controls are shown escaped so that a text cannot break the
// one-line format or send escape sequences to the terminal.
QString printable(const QString &text)
{
    // Each character is checked on its own. Tab, newline and carriage return get their short
    // escapes, and any other C0 or C1 control (below 0x20, or 0x7F to 0x9F) becomes \x and two hex
    // digits. For example, "a\tb" plus ESC comes out as a, \t, b, \x1b. The backslash itself is
    // doubled so that a literal backslash-n typed in a status stays distinguishable from an
    // escaped newline.
    QString out;
    // Only a lower bound: each escape adds more characters, and the string grows past this as
    // needed.
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'\n')
            out += QLatin1String("\\n");
        else if (u == u'\r')
            out += QLatin1String("\\r");
        else if (u == u'\t')
            out += QLatin1String("\\t");
        else if (u == u'\\')
            out += QLatin1String("\\\\");
        else if (u < 0x20 || (u >= 0x7F && u < 0xA0))
            out += QStringLiteral("\\x%1").arg(uint(u), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// The lines on stdout are read by scripts and tests, so each is flushed as soon as it is written.
void printLine(const QString &line)
{
    // Encoded as UTF-8 with the newline appended, so the text and its line end go out in a single
    // fwrite.
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// Exit code 2 is used for bad arguments and unusable certificate files, and 1 for failures to
// listen or to keep logins. std::exit does not unwind the stack, so main's local objects are not
// destroyed on this path.
[[noreturn]] void fail(const QString &message, int code)
{
    const QByteArray bytes = QStringLiteral("vaziv-local-service: %1\n").arg(message).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::exit(code);
}

} // namespace

// Runs in a fixed order: parse and check every option, configure the service, connect its signals,
// listen, then start the TLS fronts. The "listening on" line comes out last, only after every
// listen has succeeded, so a script can wait for that line.
int main(int argc, char *argv[])
{
    // The application object must exist before parser.process() reads its arguments and before the
    // event loop runs.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vaziv-local-service"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A local OAuth 1.0 service on 127.0.0.1 for the PIN login and status updates. It uses the consumer "
        "key and secret of VAZIV_CONSUMER_KEY and VAZIV_CONSUMER_SECRET; with VAZIV_CLIENT_ID (and "
        "VAZIV_CLIENT_SECRET for a confidential app) it speaks OAuth 2.0 as well. Point VAZIV_API_BASE and "
        "VAZIV_WEB_BASE at the address it prints. With --mastodon-port it also speaks Mastodon's interface "
        "there (over TLS too in TLS mode), for adding a Mastodon account at the address it prints."));
    parser.addHelpOption();
    // Because of its default, the port option always has a value to parse even when it is not
    // given.
    const QCommandLineOption portOption(
        QStringLiteral("port"), QStringLiteral("Port to listen on; 0 picks a free one (default 8470)."),
        QStringLiteral("N"), QStringLiteral("8470"));
    const QCommandLineOption pinOption(
        QStringLiteral("pin"), QStringLiteral("Give every request token this PIN instead of a random one."),
        QStringLiteral("digits"));
    const QCommandLineOption quietOption(QStringLiteral("quiet"),
                                         QStringLiteral("Do not log each request on stderr."));
    const QCommandLineOption certOption(
        QStringLiteral("tls-cert"),
        QStringLiteral("Speak TLS (https) with the PEM certificate chain in FILE; needs --tls-key."),
        QStringLiteral("FILE"));
    const QCommandLineOption keyOption(QStringLiteral("tls-key"),
                                       QStringLiteral("The unencrypted PEM private key of --tls-cert."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption rateLimitOption(
        QStringLiteral("rate-limit"),
        QStringLiteral("Accept N posts in each 15 minutes, then answer 429 until the window ends."),
        QStringLiteral("N"));
    const QCommandLineOption clockOffsetOption(
        QStringLiteral("clock-offset"),
        QStringLiteral("Run the service's clock SECONDS ahead of the machine's (behind when negative)."),
        QStringLiteral("SECONDS"));
    const QCommandLineOption postDelayOption(
        QStringLiteral("post-delay"),
        QStringLiteral("Make each post at once but answer it MS milliseconds later."), QStringLiteral("MS"));
    const QCommandLineOption creditsOption(
        QStringLiteral("credits"),
        QStringLiteral("Accept N posts, then answer 402, as for an account without credit."),
        QStringLiteral("N"));
    const QCommandLineOption loginsOption(
        QStringLiteral("logins"),
        QStringLiteral(
            "Keep the logins it issues in FILE (for you alone), so that they work after a restart."),
        QStringLiteral("FILE"));
    const QCommandLineOption mastodonPortOption(
        QStringLiteral("mastodon-port"),
        QStringLiteral("Also speak Mastodon's interface on this port (0 picks a free one)."),
        QStringLiteral("N"));
    const QCommandLineOption mastodonVersionOption(
        QStringLiteral("mastodon-version"),
        QStringLiteral("The version the Mastodon side reports (default 4.3.0; before 4.3 it has no PKCE)."),
        QStringLiteral("VERSION"), QStringLiteral("4.3.0"));
    const QCommandLineOption mastodonLimitOption(
        QStringLiteral("mastodon-limit"), QStringLiteral("The Mastodon side's status limit (default 500)."),
        QStringLiteral("N"), QStringLiteral("500"));
    const QCommandLineOption accessSecondsOption(
        QStringLiteral("access-token-seconds"),
        QStringLiteral("OAuth 2.0 access tokens end after N seconds (default 7200), to see them renewed."),
        QStringLiteral("N"), QStringLiteral("7200"));
    const QCommandLineOption refuseRepliesOption(
        QStringLiteral("refuse-replies"),
        QStringLiteral("Refuse every reply with 403, as the service does for apps on some of its plans."));
    parser.addOptions({portOption, pinOption, quietOption, certOption, keyOption, rateLimitOption,
                       clockOffsetOption, postDelayOption, creditsOption, loginsOption, mastodonPortOption,
                       mastodonVersionOption, mastodonLimitOption, accessSecondsOption});
    parser.addOption(refuseRepliesOption);
    // Handles --help and rejects unknown options by printing a message and exiting.
    parser.process(app);

    bool portOk = false;
    // toUInt rejects signs and non-digits. The upper bound is checked here because the later
    // quint16 cast would silently wrap, for example turning 70000 into 4464.
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (!portOk || port > 65535)
        fail(QStringLiteral("--port wants a number from 0 to 65535"), 2);
    const QString pin = parser.value(pinOption);
    // An empty value, any non-digit or more than 20 characters fails. So "0123" is accepted, while
    // "12a" is not.
    if (parser.isSet(pinOption)) {
        bool digits = !pin.isEmpty() && pin.size() <= 20;
        for (const QChar c : pin)
            digits = digits && c >= u'0' && c <= u'9';
        if (!digits)
            fail(QStringLiteral("--pin wants 1 to 20 digits"), 2);
    }
    // Only the info level of that category is turned off, so warnings still reach stderr.
    if (parser.isSet(quietOption))
        QLoggingCategory::setFilterRules(QStringLiteral("vaziv.localservice.info=false"));

    // Comparing the two flags catches exactly one of them being given.
    if (parser.isSet(certOption) != parser.isSet(keyOption))
        fail(QStringLiteral("--tls-cert and --tls-key go together"), 2);
    const bool tls = parser.isSet(certOption);
    // Stays 0 only when the option is absent, since a given value must be at least 1.
    int rateLimit = 0;
    if (parser.isSet(rateLimitOption)) {
        bool ok = false;
        rateLimit = parser.value(rateLimitOption).toInt(&ok);
        if (!ok || rateLimit < 1)
            fail(QStringLiteral("--rate-limit wants a number of posts from 1 up"), 2);
    }
    // The bound is 100 years of 365.25 days: 100 × 365.25 × 86400 = 3155760000 seconds.
    qint64 clockOffset = 0;
    if (parser.isSet(clockOffsetOption)) {
        bool ok = false;
        clockOffset = parser.value(clockOffsetOption).toLongLong(&ok);
        // A century either way: beyond it the dates stop making sense to anyone.
        if (!ok || clockOffset < -3155760000LL || clockOffset > 3155760000LL)
            fail(QStringLiteral("--clock-offset wants whole seconds, at most a century either way"), 2);
    }

    // The upper bound of 3600 × 1000 = 3,600,000 milliseconds is one hour and fits easily in an
    // int.
    int postDelay = 0;
    if (parser.isSet(postDelayOption)) {
        bool ok = false;
        postDelay = parser.value(postDelayOption).toInt(&ok);
        if (!ok || postDelay < 0 || postDelay > 3600 * 1000)
            fail(QStringLiteral("--post-delay wants milliseconds, at most an hour"), 2);
    }
    // -1 marks the option as absent, since a given value must be 0 or more.
    int credits = -1;
    if (parser.isSet(creditsOption)) {
        bool ok = false;
        credits = parser.value(creditsOption).toInt(&ok);
        if (!ok || credits < 0)
            fail(QStringLiteral("--credits wants a number of posts from 0 up"), 2);
    }
    // toUInt overwrites this flag. When the option is absent, the value is empty and fails to
    // parse, which is why the check applies only when the option is set; mastodonPort is then 0
    // and is not used.
    bool mastodonOk = true;
    const uint mastodonPort = parser.value(mastodonPortOption).toUInt(&mastodonOk);
    if (parser.isSet(mastodonPortOption) && (!mastodonOk || mastodonPort > 65535))
        fail(QStringLiteral("--mastodon-port wants a number from 0 to 65535"), 2);
    // Always has a value because of its "500" default. The same flag is reused, and its earlier
    // result no longer matters here.
    const int mastodonLimit = parser.value(mastodonLimitOption).toInt(&mastodonOk);
    if (!mastodonOk || mastodonLimit < 1 || mastodonLimit > 1000000)
        fail(QStringLiteral("--mastodon-limit wants a number of characters from 1 up"), 2);

    bool accessOk = false;
    // The upper bound of 365 × 86400 = 31,536,000 seconds is one year.
    const int accessSeconds = parser.value(accessSecondsOption).toInt(&accessOk);
    if (!accessOk || accessSeconds < 1 || accessSeconds > 365 * 86400)
        fail(QStringLiteral("--access-token-seconds wants seconds from 1 up to a year"), 2);

    // The consumer key and secret come from the program's own settings, so the service accepts
    // exactly what the program signs with.
    LocalService service(Vaziv::Config::consumerKey(), Vaziv::Config::consumerSecret());
    // The OAuth 2.0 side serves the app of VAZIV_CLIENT_ID (a confidential one with VAZIV_CLIENT_SECRET).
    service.oauth2().setClient(Vaziv::Config::clientId(), Vaziv::Config::clientSecret());
    // Uses the value already checked above to lie between 1 second and a year.
    service.oauth2().setAccessTokenSeconds(accessSeconds);
    // The address "Authorize" leads to, for a machine without a browser: opening it (or pasting what it
    // redirects to into the program) completes the login. Codes and tokens themselves are never printed.
    QObject::connect(&service.oauth2(), &LocalOAuth2::authorizeShown, &service, [](const QString &address) {
        // Connected with the service as context, so the connection ends if the service is
        // destroyed first.
        printLine(QStringLiteral("OAuth 2.0 authorize page shown; to allow without a browser, open %1")
                      .arg(address));
    });
    QObject::connect(&service.oauth2(), &LocalOAuth2::tokenIssued, &service, [](const QString &grant) {
        printLine(QStringLiteral("OAuth 2.0 tokens issued (%1)").arg(grant));
    });
    QObject::connect(&service.oauth2(), &LocalOAuth2::bearerAccepted, &service,
                     [](const QByteArray &method, const QByteArray &path) {
                         // Method and path are raw bytes, shown as Latin-1.
                         printLine(QStringLiteral("Bearer token accepted: %1 %2")
                                       .arg(QString::fromLatin1(method), QString::fromLatin1(path)));
                     });
    // All settings are applied before listen(), so the very first request sees them.
    service.setPostReplyDelay(postDelay);
    service.setPostCredit(credits);
    // Behind a TLS front the service itself still speaks plain HTTP, so the scheme is set
    // separately from how it listens.
    if (tls)
        service.setAddressScheme(QStringLiteral("https"));
    service.setFixedPin(pin);
    service.setRateLimit(rateLimit);
    service.setClockOffset(clockOffset);
    service.setRepliesRefused(parser.isSet(refuseRepliesOption));
    // Only tried when --logins is given; if the file cannot be used, the process exits with code 1
    // and the service's error text.
    if (parser.isSet(loginsOption) && !service.keepLoginsIn(parser.value(loginsOption)))
        fail(service.errorString(), 1);
    // The PIN goes to standard output as each request token is issued, so that a machine without a browser
    // can still complete the login; the page shows it as well.
    service.setAnnouncePinOnIssue(true);
    // The request token is no secret (it stands in the page's address); its secret and the PIN's
    // counterpart, the access token secret, are never printed.
    QObject::connect(&service, &LocalService::pinShown, &service, [](const QString &token, const QString &p) {
        printLine(QStringLiteral("PIN for request token %1: %2").arg(token, p));
    });
    // A reply names its thread as the chain of ids from the thread's first status to it.
    QObject::connect(&service, &LocalService::statusPosted, &service,
                     [&service](const QString &screenName, const QString &text, qint64 id) {
                         // The chain runs from the thread's first status to this one. For example,
                         // [10, 12, 15] prints as "10 > 12 > 15", and a list of one id means a
                         // plain status, not a reply.
                         const QList<qint64> thread = service.threadOf(id);
                         QStringList ids;
                         for (const qint64 at : thread)
                             ids.append(QString::number(at));
                         // The screen name is printed as given; only the status text goes through
                         // printable().
                         printLine(
                             thread.size() > 1
                                 ? QStringLiteral("status from %1, reply in thread %2: %3")
                                       .arg(screenName, ids.join(QLatin1StringView(" > ")), printable(text))
                                 : QStringLiteral("status from %1: %2").arg(screenName, printable(text)));
                     });
    QObject::connect(
        &service, &LocalService::imagesPosted, &service,
        [](qint64, const QList<LocalService::PostedImage> &images) {
            // Numbered from 1 for display. For example: "  image 1 of 2: image/png, 2048 bytes, 64
            // x 48, animated, description: (none)", where %7 is empty for a still image.
            for (qsizetype i = 0; i < images.size(); ++i) {
                const LocalService::PostedImage &image = images[i];
                printLine(
                    QStringLiteral("  image %1 of %2: %3, %4 bytes, %5 x %6%7, description: %8")
                        .arg(i + 1)
                        .arg(images.size())
                        .arg(QString::fromLatin1(image.mimeType))
                        .arg(image.bytes)
                        .arg(image.size.width())
                        .arg(image.size.height())
                        .arg(image.animated ? QStringLiteral(", animated") : QString())
                        .arg(image.altText.isEmpty() ? QStringLiteral("(none)") : printable(image.altText)));
            }
        });
    // The version string is passed on unchecked; only the character limit is validated above.
    service.mastodon().setVersion(parser.value(mastodonVersionOption));
    service.mastodon().setMaxCharacters(mastodonLimit);
    // Like the PIN, each authorization code is printed as its page shows it; the token it is exchanged for
    // never is.
    QObject::connect(&service.mastodon(), &LocalMastodon::codeShown, &service, [](const QString &code) {
        // The code goes to stdout so that a login can be completed without a browser.
        printLine(QStringLiteral("Mastodon authorization code: %1").arg(code));
    });
    QObject::connect(
        &service.mastodon(), &LocalMastodon::statusPosted, &service,
        [&service](const QString &account, const QString &text, const QString &id) {
            // Mastodon ids are strings already, so the chain is joined directly.
            const QStringList thread = service.mastodon().threadOf(id);
            printLine(thread.size() > 1
                          ? QStringLiteral("Mastodon status from %1, reply in thread %2: %3")
                                .arg(account, thread.join(QLatin1StringView(" > ")), printable(text))
                          : QStringLiteral("Mastodon status from %1: %2").arg(account, printable(text)));
        });
    // In TLS mode the service itself listens on a port of its own choosing behind the TLS front.
    if (!service.listen(tls ? 0 : quint16(port)))
        fail(service.errorString(), 1);
    // Always constructed, but it listens only in TLS mode. It takes the port the user asked for
    // and forwards to the port the plain service picked for itself.
    TlsFront front;
    if (tls) {
        QString error;
        // An unusable certificate or key counts as a bad argument (exit 2), while a failed listen
        // exits with 1.
        if (!front.setCertificate(parser.value(certOption), parser.value(keyOption), &error))
            fail(error, 2);
        if (!front.listen(quint16(port), service.serverPort(), &error))
            fail(error, 1);
    }
    // In TLS mode the Mastodon side gets a TLS front of its own, with the same certificate, as a server
    // reached by https is.
    TlsFront mastodonFront;
    // The same pattern as the main port: with TLS, the Mastodon side listens on a port it picks
    // and its front takes the user's port.
    if (parser.isSet(mastodonPortOption)) {
        if (!service.listenMastodon(tls ? 0 : quint16(mastodonPort)))
            fail(service.errorString(), 1);
        if (tls) {
            QString error;
            if (!mastodonFront.setCertificate(parser.value(certOption), parser.value(keyOption), &error))
                fail(error, 2);
            if (!mastodonFront.listen(quint16(mastodonPort), service.mastodonPort(), &error))
                fail(error, 1);
        }
        // The printed port is the one clients should use. It is the front's in TLS mode and the
        // service's otherwise, so with port 0 it shows the port actually picked.
        printLine(QStringLiteral("vaziv-local-service: Mastodon on %1://127.0.0.1:%2")
                      .arg(tls ? QLatin1String("https") : QLatin1String("http"))
                      .arg(tls ? mastodonFront.serverPort() : service.mastodonPort()));
    }
    // Printed after every listen has succeeded, making it the last line of startup.
    printLine(QStringLiteral("vaziv-local-service: listening on %1://127.0.0.1:%2")
                  .arg(tls ? QLatin1String("https") : QLatin1String("http"))
                  .arg(tls ? front.serverPort() : service.serverPort()));
    // Blocks in the event loop until the application quits and returns its exit code.
    return app.exec();
}
