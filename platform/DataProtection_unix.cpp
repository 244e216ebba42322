#include "DataProtection.h"
#include "DataProtection_p.h"

#include <optional>

Q_LOGGING_CATEGORY(lcProtection, "vaziv.protection", QtInfoMsg)

namespace Vaziv {

using namespace Protection;

namespace {

// The protected form: a format byte, a byte naming the kind of key, the secretbox nonce, then the sealed
// bytes (Poly1305 tag and ciphertext). The kind byte keeps the two keys apart: a form is opened only with a
// key of the kind it names, so a form made under one key is never tried with the other.
constexpr char formatVersion = 1;
constexpr char secretServiceTag = 'S';
constexpr char keyFileTag = 'F';
constexpr qsizetype headerSize = 2;
constexpr qsizetype nonceSize = crypto_secretbox_NONCEBYTES;
constexpr qsizetype minimumFormSize = headerSize + nonceSize + crypto_secretbox_MACBYTES;

bool sodiumReady(QString *errorString)
{
    if (sodium_init() >= 0)
        return true;
    setError(errorString, QStringLiteral("The cryptographic library could not start."));
    return false;
}

QByteArray seal(QByteArrayView plain, const Key &key, char kindTag)
{
    QByteArray form(minimumFormSize + plain.size(), Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(form.data());
    out[0] = formatVersion;
    out[1] = static_cast<unsigned char>(kindTag);
    unsigned char *nonce = out + headerSize;
    randombytes_buf(nonce, nonceSize);
    crypto_secretbox_easy(nonce + nonceSize, reinterpret_cast<const unsigned char *>(plain.data()),
                          static_cast<unsigned long long>(plain.size()), nonce, key.bytes.data());
    return form;
}

std::optional<QByteArray> openSealed(QByteArrayView form, const Key &key)
{
    const auto *in = reinterpret_cast<const unsigned char *>(form.data());
    const unsigned char *nonce = in + headerSize;
    const unsigned char *sealed = nonce + nonceSize;
    const qsizetype sealedSize = form.size() - headerSize - nonceSize;
    QByteArray plain(sealedSize - crypto_secretbox_MACBYTES, Qt::Uninitialized);
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char *>(plain.data()), sealed,
                                   static_cast<unsigned long long>(sealedSize), nonce, key.bytes.data()) != 0)
        return std::nullopt;
    return plain;
}

} // namespace

void Protection::setError(QString *errorString, const QString &text)
{
    if (errorString)
        *errorString = text;
}

std::optional<ProtectionKey> protectionKeyOf(QByteArrayView protectedForm)
{
    if (protectedForm.size() < minimumFormSize || protectedForm.at(0) != formatVersion)
        return std::nullopt;
    switch (protectedForm.at(1)) {
    case secretServiceTag:
        return ProtectionKey::SecretService;
    case keyFileTag:
        return ProtectionKey::KeyFile;
    default:
        return std::nullopt;
    }
}

std::optional<QByteArray> protectData(QByteArrayView plain, QString *errorString)
{
    if (!sodiumReady(errorString))
        return std::nullopt;
    Key key;
    if (secretServiceKeyForProtecting(key))
        return seal(plain, key, secretServiceTag);
    if (!keyFileKeyForProtecting(key, errorString))
        return std::nullopt;
    return seal(plain, key, keyFileTag);
}

std::optional<QByteArray> unprotectData(QByteArrayView protectedForm, QString *errorString)
{
    const std::optional<ProtectionKey> kind = protectionKeyOf(protectedForm);
    if (!kind) {
        setError(errorString, QStringLiteral("The data is not in protected form."));
        return std::nullopt;
    }
    if (!sodiumReady(errorString))
        return std::nullopt;
    if (*kind == ProtectionKey::SecretService) {
        const std::optional<std::vector<Key>> keys = secretServiceKeys();
        if (!keys) {
            setError(errorString,
                     QStringLiteral("The data was protected with a key kept by the Secret Service, "
                                    "which is not available."));
            return std::nullopt;
        }
        for (const Key &key : *keys) {
            if (std::optional<QByteArray> plain = openSealed(protectedForm, key))
                return plain;
        }
        setError(errorString, keys->empty()
                                  ? QStringLiteral("The Secret Service holds no unlocked protection key.")
                                  : QStringLiteral("The data was protected with another key, or changed."));
        return std::nullopt;
    }
    Key key;
    if (!keyFileKeyForUnprotecting(key, errorString))
        return std::nullopt;
    if (std::optional<QByteArray> plain = openSealed(protectedForm, key))
        return plain;
    setError(errorString, QStringLiteral("The data was protected with another key, or changed."));
    return std::nullopt;
}

} // namespace Vaziv
