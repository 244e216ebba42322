#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <optional>

// The text form of a protected secret in Vaziv's files, the credential file's second line and the settings
// file's consumer secret: "{" + base64 of the form protectData() made + "}". A text that does not begin with
// "{" is a secret in plain form, as written by hand or by an older version.
namespace Vaziv {

/// Whether `text` claims to be sealed: it begins with "{".
inline bool looksSealed(QStringView text)
{
    return text.startsWith(u'{');
}

/// "{" + base64 of `protectedForm` + "}".
QString sealedText(const QByteArray &protectedForm);

/// The protected form a sealed text holds; nullopt when it lacks either bracket or its inside is not strict
/// base64 (padding included, nothing else).
std::optional<QByteArray> protectedFormOf(QStringView text);

/// Seals `plain` (as UTF-8) for the current user and gives its text form; nullopt with a reason, as
/// protectData() gives it, when no key can be had.
std::optional<QString> sealText(const QString &plain, QString *errorString = nullptr);

} // namespace Vaziv
