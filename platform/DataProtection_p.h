#pragma once

// The parts of the Linux data protection, shared between its units: the Secret Service
// (DataProtection_secretservice.cpp), the key file (DataProtection_keyfile.cpp) and the seal with the public
// calls (DataProtection_unix.cpp).

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

#include <sodium.h>

#include <array>
#include <optional>
#include <vector>

// Never log a key, a protected form or what it holds: the messages name folders, files, and what the Secret
// Service answered, nothing more.
Q_DECLARE_LOGGING_CATEGORY(lcProtection)

namespace Vaziv::Protection {

struct Key
{
    std::array<unsigned char, crypto_secretbox_KEYBYTES> bytes{};

    Key() = default;
    Key(const Key &) = default;
    Key &operator=(const Key &) = default;
    ~Key() { sodium_memzero(bytes.data(), bytes.size()); }

    static Key random()
    {
        Key key;
        crypto_secretbox_keygen(key.bytes.data());
        return key;
    }
};

void setError(QString *errorString, const QString &text);

/// Every key of ours that the running Secret Service holds in an unlocked collection, or nullopt when no
/// Secret Service is usable. Never starts one and never prompts.
std::optional<std::vector<Key>> secretServiceKeys();

/// A key of the Secret Service for sealing: the first one it holds, else a new one stored in its unlocked
/// default collection. False when none can be had without prompting.
bool secretServiceKeyForProtecting(Key &key);

/// The key file's key, made when there is none yet (or the one there is unsafe or damaged).
bool keyFileKeyForProtecting(Key &key, QString *errorString);

/// The key file's key as it is; never makes one.
bool keyFileKeyForUnprotecting(Key &key, QString *errorString);

} // namespace Vaziv::Protection
