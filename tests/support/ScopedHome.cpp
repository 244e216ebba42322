/*
 * Points HOME and the XDG folders into a temporary folder and unsets the VAZIV_* folder variables,
 * recording each earlier value, whether set or unset, to restore on destruction. MessageCapture
 * installs a handler that records every log message into a mutex-guarded list shared at file
 * scope, then passes each one on to the handler it replaced.
 */
#include "ScopedHome.h"

#include "Files.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QMutex>

namespace TestSupport {

ScopedHome::ScopedHome()
{
    const QByteArray base = QFile::encodeName(dir.path());
    const QList<QPair<QByteArray, QByteArray>> values{{"HOME", base},
                                                      {"XDG_CONFIG_HOME", base + "/config"},
                                                      {"XDG_DATA_HOME", base + "/data"},
                                                      {"XDG_STATE_HOME", base + "/state"}};
    for (const auto &[name, value] : values) {
        // Unset is recorded apart from empty, so a variable that was absent is unset again
        // afterwards, not set empty.
        saved.append({name, qEnvironmentVariableIsSet(name.constData())
                                ? std::optional(qgetenv(name.constData()))
                                : std::nullopt});
        qputenv(name.constData(), value);
    }
    // Folders of Vaziv's own named in the environment would lead out of this home.
    for (const char *name : {"VAZIV_CONFIG_DIR", "VAZIV_DATA_DIR", "VAZIV_STATE_DIR"}) {
        saved.append({name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
        qunsetenv(name);
    }
}

ScopedHome::~ScopedHome()
{
    for (const auto &[name, value] : std::as_const(saved)) {
        if (value)
            qputenv(name.constData(), *value);
        else
            qunsetenv(name.constData());
    }
}

bool ScopedHome::writeLogin(const QByteArray &bytes) const
{
    // When the folder cannot be made, nothing is written.
    return QDir().mkpath(settingsFolder()) && writeFile(settingsPath(), bytes);
}

namespace {

// Shared by every MessageCapture; each constructor empties the list, and each destructor restores
// the handler its constructor replaced.
QMutex captureMutex;
QStringList captured;
QtMessageHandler previousHandler = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        const QMutexLocker lock(&captureMutex);
        // Stored as category, a space, then the text; with no category the entry starts with the
        // space. The lock is there because messages can come from other threads.
        captured.append(QString::fromLatin1(context.category ? context.category : "") + u' ' + message);
    }
    // Passed on, so messages still reach their usual output.
    if (previousHandler)
        previousHandler(type, context, message);
}

} // namespace

MessageCapture::MessageCapture()
{
    {
        const QMutexLocker lock(&captureMutex);
        captured.clear();
    }
    // Turns on the vaziv.* debug messages so they are captured too; the destructor's empty rules
    // drop this again.
    QLoggingCategory::setFilterRules(QStringLiteral("vaziv.*.debug=true"));
    previousHandler = qInstallMessageHandler(captureMessage);
}

MessageCapture::~MessageCapture()
{
    qInstallMessageHandler(previousHandler);
    previousHandler = nullptr;
    QLoggingCategory::setFilterRules(QString());
}

QStringList MessageCapture::messages() const
{
    const QMutexLocker lock(&captureMutex);
    return captured;
}

bool MessageCapture::mentions(QByteArrayView bytes) const
{
    const QByteArray raw = bytes.toByteArray();
    // E.g. bytes 01 ab are looked for as themselves, "01ab", "01AB", "Aas=" and "Aas".
    const QList<QByteArray> forms{
        raw, raw.toHex(), raw.toHex().toUpper(), raw.toBase64(),
        raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)};
    const QStringList all = messages();
    for (const QString &message : all) {
        const QByteArray utf8 = message.toUtf8();
        for (const QByteArray &form : forms) {
            // Empty forms are skipped, since any text contains an empty array; empty input
            // therefore never matches.
            if (!form.isEmpty() && utf8.contains(form))
                return true;
        }
    }
    return false;
}

} // namespace TestSupport
