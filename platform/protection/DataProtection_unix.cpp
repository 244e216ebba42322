/*
 * Seals and opens secrets with libsodium's secretbox under one of two keys, one kept by the Secret
 * Service and one from a key file, and writes the kind used into each form. protectData prefers
 * the Secret Service key. Opening reads that kind through protectionKeyOf and tries only keys of
 * that kind. openNow opens synchronously, while unprotectDataLater fetches Secret Service keys
 * later. Results travel as Unprotected values holding either plain bytes or a reason and whether
 * the key was out of reach.
 */
#include "DataProtection.h"
#include "DataProtection_p.h"

#include <optional>
#include <utility>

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
// With libsodium's 24-byte nonce and 16-byte tag this is 2 + 24 + 16 = 42 bytes, the size of a
// sealed empty input, so nothing shorter can be a form.
constexpr qsizetype minimumFormSize = headerSize + nonceSize + crypto_secretbox_MACBYTES;

bool sodiumReady(QString *errorString)
{
    // sodium_init gives 0 on first start and 1 when already started, so both count as ready and
    // only a negative result fails.
    if (sodium_init() >= 0)
        return true;
    setError(errorString, QStringLiteral("The cryptographic library could not start."));
    return false;
}

QByteArray seal(QByteArrayView plain, const Key &key, char kindTag)
{
    // The form is the plain size plus fixed overhead: 10 plain bytes give 42 + 10 = 52.
    QByteArray form(minimumFormSize + plain.size(), Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(form.data());
    out[0] = formatVersion;
    out[1] = static_cast<unsigned char>(kindTag);
    unsigned char *nonce = out + headerSize;
    // A fresh random nonce for each seal means two seals of the same text under one key differ.
    randombytes_buf(nonce, nonceSize);
    crypto_secretbox_easy(nonce + nonceSize, reinterpret_cast<const unsigned char *>(plain.data()),
                          static_cast<unsigned long long>(plain.size()), nonce, key.bytes.data());
    return form;
}

// Expects at least minimumFormSize bytes, as protectionKeyOf checks in openNow; otherwise the
// plain size would go negative.
std::optional<QByteArray> openSealed(QByteArrayView form, const Key &key)
{
    const auto *in = reinterpret_cast<const unsigned char *>(form.data());
    const unsigned char *nonce = in + headerSize;
    const unsigned char *sealed = nonce + nonceSize;
    const qsizetype sealedSize = form.size() - headerSize - nonceSize;
    QByteArray plain(sealedSize - crypto_secretbox_MACBYTES, Qt::Uninitialized);
    // A wrong key or any changed byte fails the tag check and yields nullopt, with no reason
    // given.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char *>(plain.data()), sealed,
                                   static_cast<unsigned long long>(sealedSize), nonce, key.bytes.data()) != 0)
        return std::nullopt;
    return plain;
}

Unprotected failed(const QString &reason, bool keyOutOfReach = false)
{
    Unprotected result;
    result.errorString = reason;
    result.keyOutOfReach = keyOutOfReach;
    return result;
}

Unprotected opened(QByteArray plain)
{
    Unprotected result;
    result.plain = std::move(plain);
    return result;
}

const QString otherKeyOrChanged = QStringLiteral("The data was protected with another key, or changed.");

Unprotected openWithSecretService(QByteArrayView form, const SecretServiceKeys &found)
{
    // An unreached service marks the key out of reach, so callers can tell this case from data
    // that will never open.
    if (!found.reached)
        return failed(QStringLiteral("The data was protected with a key kept by the Secret Service, which is "
                                     "not available."),
                      true);
    // Each key found is tried in turn, and the first that opens the form wins.
    for (const Key &key : found.keys) {
        if (std::optional<QByteArray> plain = openSealed(form, key))
            return opened(std::move(*plain));
    }
    // Keys existed but none opened, so the form belongs to another key or was altered; a locked
    // collection explains the failure only when no key came back.
    if (!found.keys.empty())
        return failed(otherKeyOrChanged);
    if (found.locked)
        return failed(QStringLiteral("The Secret Service keeps the protection key in a locked collection."),
                      true);
    return failed(QStringLiteral("The Secret Service holds no unlocked protection key."));
}

Unprotected openNow(QByteArrayView form)
{
    // Checking kind and size first also meets openSealed's size precondition.
    const std::optional<ProtectionKey> kind = protectionKeyOf(form);
    if (!kind)
        return failed(QStringLiteral("The data is not in protected form."));
    QString reason;
    if (!sodiumReady(&reason))
        return failed(reason);
    if (*kind == ProtectionKey::SecretService)
        return openWithSecretService(form, secretServiceKeys());
    // A key-file form is opened only with the key file's key, never with a Secret Service key.
    Key key;
    if (!keyFileKeyForUnprotecting(key, &reason))
        return failed(reason);
    if (std::optional<QByteArray> plain = openSealed(form, key))
        return opened(std::move(*plain));
    return failed(otherKeyOrChanged);
}

} // namespace

// A null errorString is allowed and just drops the text.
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
    // The key file is used only when no Secret Service key comes, and only its failure fills
    // errorString.
    if (secretServiceKeyForProtecting(key))
        return seal(plain, key, secretServiceTag);
    if (!keyFileKeyForProtecting(key, errorString))
        return std::nullopt;
    return seal(plain, key, keyFileTag);
}

std::optional<QByteArray> unprotectData(QByteArrayView protectedForm, QString *errorString)
{
    Unprotected opened = openNow(protectedForm);
    if (!opened.plain)
        setError(errorString, opened.errorString);
    return std::move(opened.plain);
}

void unprotectDataLater(const QByteArray &protectedForm, QObject *context,
                        std::function<void(const Unprotected &)> done)
{
    // Malformed forms, key-file forms and a failed library start are opened at once but delivered
    // through a queued call, so done never runs before this returns.
    if (protectionKeyOf(protectedForm) != ProtectionKey::SecretService || !sodiumReady(nullptr)) {
        QMetaObject::invokeMethod(
            context, [form = protectedForm, done = std::move(done)] { done(openNow(form)); },
            Qt::QueuedConnection);
        return;
    }
    // The form is copied into the callback so it lives on until the keys arrive.
    secretServiceKeysLater(context, [form = protectedForm, done = std::move(done)](SecretServiceKeys found) {
        done(openWithSecretService(form, found));
    });
}

} // namespace Vaziv
