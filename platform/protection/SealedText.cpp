/*
 * Converts a protected form to and from its "{" + base64 + "}" text, and seals a string by
 * protecting its UTF-8 bytes.
 */
#include "SealedText.h"

#include "DataProtection.h"

namespace Vaziv {

QString sealedText(const QByteArray &protectedForm)
{
    return u'{' + QString::fromLatin1(protectedForm.toBase64(QByteArray::Base64Encoding)) + u'}';
}

std::optional<QByteArray> protectedFormOf(QStringView text)
{
    // The smallest accepted text is "{}", whose empty inside decodes to an empty array.
    if (text.size() < 2 || !text.startsWith(u'{') || !text.endsWith(u'}'))
        return std::nullopt;
    const QStringView inner = text.sliced(1, text.size() - 2);
    // Base64 is pure ASCII, so wider characters are refused before the Latin-1 conversion.
    for (const QChar c : inner) {
        if (c.unicode() > 0x7F)
            return std::nullopt;
    }
    // Decoding aborts on any stray character rather than skipping it.
    auto decoded = QByteArray::fromBase64Encoding(
        inner.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return std::move(*decoded);
}

std::optional<QString> sealText(const QString &plain, QString *errorString)
{
    const std::optional<QByteArray> form = protectData(plain.toUtf8(), errorString);
    if (!form)
        return std::nullopt;
    return sealedText(*form);
}

} // namespace Vaziv
