// The credential file on arbitrary bytes: what decoding it yields, what a second line stands for, and that
// a login written to the file reads back as it was, or is refused with the file left as it was. The key and
// the file live in a throwaway home, and the Secret Service is never asked.
#include "CredentialStore.h"
#include "FuzzCheck.h"
#include "ReplyText.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdlib>

namespace {

QTemporaryDir *home = nullptr;

QString settingsPath()
{
    return home->path() + QStringLiteral("/config/Vaziv/twitsettings");
}

QByteArray fileBytes()
{
    QFile file(settingsPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool holdsLineEnd(const QString &text)
{
    return text.contains(u'\r') || text.contains(u'\n') || text.contains(QChar(u'\0'));
}

// A second line that is not a protected form stands for itself; one that is stands for nothing unless this
// user's key sealed it, which no input made without that key can be.
void checkSecretLine(const QString &line, const QString &secret)
{
    if (line.startsWith(u'{'))
        FUZZ_CHECK(secret.isEmpty());
    else
        FUZZ_CHECK(secret == line);
}

void checkDecoding(const QByteArray &bytes)
{
    const StoredLogin login = DecodeSettings(bytes);
    FUZZ_CHECK(login.error.isEmpty());
    const QStringList lines = SplitLines(DecodeText(bytes));
    if (lines.size() != 2) {
        FUZZ_CHECK(login.token.isEmpty() && login.tokenSecret.isEmpty());
        return;
    }
    FUZZ_CHECK(login.token == lines[0]);
    FUZZ_CHECK(!holdsLineEnd(login.token));
    checkSecretLine(lines[1], login.tokenSecret);
}

// Written, the login reads back whole; refused, the earlier file stays byte for byte.
void checkWrite(const QString &token, const QString &secret)
{
    const QByteArray before = fileBytes();
    QString error;
    if (WriteSettings(token, secret, &error)) {
        const StoredLogin login = LoadSettings();
        FUZZ_CHECK(login.error.isEmpty());
        FUZZ_CHECK(login.token == token);
        FUZZ_CHECK(login.tokenSecret == secret);
    } else {
        FUZZ_CHECK(!error.isEmpty());
        FUZZ_CHECK(fileBytes() == before);
    }
}

// Any change to a sealed form, in any byte, makes it stand for nothing.
void checkTamper(const QString &secret, quint32 where, unsigned char mask)
{
    const std::optional<QString> line = ProtectSecret(secret);
    FUZZ_CHECK(line.has_value());
    FUZZ_CHECK(line->startsWith(u'{') && line->endsWith(u'}'));
    // Sealed as UTF-8: what comes back is what UTF-8 carries of the text.
    FUZZ_CHECK(SecretFromLine(*line) == QString::fromUtf8(secret.toUtf8()));
    QByteArray sealed = QByteArray::fromBase64(line->sliced(1, line->size() - 2).toLatin1());
    FUZZ_CHECK(!sealed.isEmpty());
    sealed[where % sealed.size()] = char(sealed[where % sealed.size()] ^ (mask | 1));
    FUZZ_CHECK(SecretFromLine(u'{' + QString::fromLatin1(sealed.toBase64()) + u'}').isEmpty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    checkDecoding(bytes);
    checkSecretLine(QString::fromUtf8(bytes), SecretFromLine(QString::fromUtf8(bytes)));

    // A token and a secret from the input, split at the first NUL: as UTF-8, or as UTF-16 code units, which
    // reach what a reply decoded by its byte-order mark can hold.
    const qsizetype nul = bytes.indexOf('\0');
    const QByteArray first = nul < 0 ? bytes : bytes.first(nul);
    const QByteArray second = nul < 0 ? QByteArray() : bytes.sliced(nul + 1);
    const bool units = size % 2 == 1;
    const auto text = [units](const QByteArray &part) {
        return units
                   ? codeUnits(reinterpret_cast<const unsigned char *>(part.constData()), size_t(part.size()))
                   : QString::fromUtf8(part);
    };
    const QString token = text(first);
    const QString secret = text(second);
    checkWrite(token, secret);
    quint32 where = 0;
    for (const char c : bytes)
        where = where * 31 + static_cast<unsigned char>(c);
    checkTamper(secret, where, size > 0 ? data[0] : 0);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    quietProgramMessages();
    // In memory where the system offers it: every write of the file ends in an fsync, which on a disk
    // would set the pace of the whole run.
    const QString memory = QStringLiteral("/dev/shm");
    const QString parent =
        QFileInfo(memory).isDir() && QFileInfo(memory).isWritable() ? memory : QDir::tempPath();
    home = new QTemporaryDir(parent + QStringLiteral("/vaziv-fuzz-XXXXXX"));
    if (!home->isValid()) {
        std::fprintf(stderr, "cannot make a throwaway home\n");
        std::abort();
    }
    // Never the user's own files or keyring: a home of its own, and no Secret Service.
    const QByteArray path = QFile::encodeName(home->path());
    qputenv("HOME", path);
    qputenv("XDG_CONFIG_HOME", path + "/config");
    qputenv("XDG_DATA_HOME", path + "/data");
    qputenv("VAZIV_NO_SECRET_SERVICE", "1");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::atexit([] {
        delete home;
        home = nullptr;
    });
    return 0;
}
