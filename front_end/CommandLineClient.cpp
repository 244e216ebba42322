#include "CommandLine.h"

#include "BarSocket.h"
#include "LocalChannel.h"
#include "VazivVersion.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

// Only Qt Core here: a command run by a script through the running bar loads nothing of the GUI.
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

// Where the first sequence of `bytes` that is not UTF-8 begins (a stray or overlong byte, a surrogate, a
// sequence cut short, at the end too), or a NUL, which no post may hold; -1 when there is none.
qsizetype firstInvalidByte(QByteArrayView bytes)
{
    const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype size = bytes.size();
    for (qsizetype i = 0; i < size;) {
        const unsigned char c = b[i];
        if (c == 0)
            return i;
        if (c < 0x80) {
            ++i;
            continue;
        }
        int length = 0;
        unsigned char low = 0x80, high = 0xbf; // the range of the second byte
        if (c >= 0xc2 && c <= 0xdf) {
            length = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            if (c == 0xe0)
                low = 0xa0; // overlong below
            else if (c == 0xed)
                high = 0x9f; // surrogates above
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            if (c == 0xf0)
                low = 0x90;
            else if (c == 0xf4)
                high = 0x8f; // past U+10FFFF above
        } else {
            return i;
        }
        if (i + length > size)
            return i;
        if (b[i + 1] < low || b[i + 1] > high)
            return i;
        for (int k = 2; k < length; ++k)
            if (b[i + k] < 0x80 || b[i + k] > 0xbf)
                return i;
        i += length;
    }
    return -1;
}

// The text of `bytes`, which must be UTF-8 through and through; otherwise nullopt, after naming `what` and
// the byte, counted from 1, where it stops being text.
std::optional<QString> decodeStrictly(QByteArrayView bytes, const QString &what)
{
    const qsizetype bad = firstInvalidByte(bytes);
    if (bad < 0)
        return QString::fromUtf8(bytes);
    const auto byte = static_cast<unsigned char>(bytes[bad]);
    if (byte == 0)
        err(QStringLiteral("%1 holds a NUL at byte %2; nothing was sent.").arg(what).arg(bad + 1));
    else
        err(QStringLiteral("%1 is not UTF-8 text from byte %2 (0x%3) on; nothing was sent.")
                .arg(what)
                .arg(bad + 1)
                .arg(byte, 2, 16, QChar(u'0')));
    return std::nullopt;
}

// The texts given to --send as they came, before Qt turns what is not UTF-8 into U+FFFD: "--send TEXT",
// "--send=TEXT", and the forms with one dash the parser takes as well.
QList<QByteArray> rawSendValues(int argc, char **argv)
{
    QList<QByteArray> values;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--")
            break;
        if (arg == "--send" || arg == "-send") {
            if (i + 1 < argc)
                values.append(argv[++i]);
        } else if (arg.startsWith("--send=") || arg.startsWith("-send=")) {
            values.append(arg.mid(arg.indexOf('=') + 1));
        } else if (arg == "--platform" || arg == "-platform") {
            ++i; // its value is no text
        }
    }
    return values;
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
    std::optional<QString> text = decodeStrictly(bytes, QStringLiteral("Standard input"));
    if (!text)
        return std::nullopt;
    // The line end that echo and editors put after the last line is no part of the post.
    while (text->endsWith(u'\n') || text->endsWith(u'\r'))
        text->chop(1);
    return text;
}

int sendText(const QString &text, const QString &platform, PostWithoutBarFunction postWithoutBar)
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
        return postWithoutBar(text);
    case Vaziv::LocalChannel::Answer::OtherUser:
        // Someone else's socket is no bar of the user's, and was told nothing.
        err(answer.error + QStringLiteral(" Posting without the bar."));
        return postWithoutBar(text);
    case Vaziv::LocalChannel::Answer::NoAnswer:
        if (!answer.connected) {
            err(QStringLiteral("A bar runs on this display but does not take connections: %1 Nothing was "
                               "sent.")
                    .arg(answer.error));
            return ExitNotTaken;
        }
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
    return ReportSendOutcomes(reply->outcomes);
}

} // namespace

int ReportSendOutcomes(const QList<Vaziv::SendOutcome> &outcomes)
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

int RunCommandLine(int argc, char **argv, PostWithoutBarFunction postWithoutBar)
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
    // Qt has made the argument a text already, with what was not UTF-8 replaced; it is read again as it came.
    const QList<QByteArray> raw = rawSendValues(argc, argv);
    std::optional<QString> text = raw.size() == 1 ? decodeStrictly(raw.first(), QStringLiteral("The text"))
                                                  : std::optional(texts.first());
    if (text && *text == QLatin1String("-"))
        text = readStandardInput();
    if (!text)
        return ExitUsage;
    const QString platform = parser.isSet(options.platform) ? parser.value(options.platform)
                                                            : qEnvironmentVariable("QT_QPA_PLATFORM");
    return sendText(*text, platform, postWithoutBar);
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
