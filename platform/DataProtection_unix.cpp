#include "DataProtection.h"

#include "AppData.h"
#include "UserFolder.h"

#include <QFile>
#include <QLoggingCategory>

// GLib's D-Bus headers use "signals" as a member name, which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Never log a key, a protected form or what it holds: the messages below name folders, files, and what the
// Secret Service answered, nothing more.
Q_LOGGING_CATEGORY(lcProtection, "vaziv.protection", QtInfoMsg)

namespace Vaziv {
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

// Short enough that a hung service costs the user a moment, long enough for a busy machine.
constexpr int dbusTimeoutMs = 3000;

constexpr char schemaName[] = "org.vaziv.DataProtectionKey";
constexpr char keyVersionAttribute[] = "key-version";
constexpr char keyVersion[] = "1";
constexpr char keyLabel[] = "Vaziv data protection key";
constexpr char keyFileName[] = "protection-key";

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

struct GErrorFree
{
    void operator()(GError *error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref
{
    void operator()(gpointer object) const { g_object_unref(object); }
};
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using ConnectionPtr = std::unique_ptr<GDBusConnection, GObjectUnref>;

struct GStrvFree
{
    void operator()(gchar **strings) const { g_strfreev(strings); }
};
using StrvPtr = std::unique_ptr<gchar *, GStrvFree>;

struct GHashTableUnref
{
    void operator()(GHashTable *table) const { g_hash_table_unref(table); }
};
using HashTablePtr = std::unique_ptr<GHashTable, GHashTableUnref>;

struct GVariantUnref
{
    void operator()(GVariant *variant) const { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GFree
{
    void operator()(gpointer memory) const { g_free(memory); }
};

QString errorText(const GError *error)
{
    return error ? QString::fromUtf8(error->message) : QStringLiteral("unknown error");
}

void setError(QString *errorString, const QString &text)
{
    if (errorString)
        *errorString = text;
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The Secret Service

bool secretServiceSwitchedOff()
{
    const QByteArray value = qgetenv("VAZIV_NO_SECRET_SERVICE");
    return !value.isEmpty() && value != "0";
}

// libsecret honours this variable as well, so both must ask after the same name.
QByteArray secretServiceBusName()
{
    QByteArray name = qgetenv("SECRET_SERVICE_BUS_NAME");
    return name.isEmpty() ? QByteArrayLiteral("org.freedesktop.secrets") : name;
}

// The session bus when one is already running. Without an address GLib would try to autolaunch a bus
// (dbus-launch), which is never wanted from here.
ConnectionPtr runningSessionBus()
{
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (address.isEmpty()) {
        const QByteArray runtimeDir = qgetenv("XDG_RUNTIME_DIR");
        struct stat status = {};
        if (runtimeDir.isEmpty() || stat((runtimeDir + "/bus").constData(), &status) != 0 ||
            !S_ISSOCK(status.st_mode))
            return {};
    } else if (address.contains("autolaunch:")) {
        return {};
    }
    GError *rawError = nullptr;
    ConnectionPtr bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &rawError));
    ErrorPtr error(rawError);
    if (!bus) {
        qCDebug(lcProtection) << "No session bus:" << errorText(error.get());
        return {};
    }
    // GLib's shared bus would otherwise end the whole program when the bus goes away.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    return bus;
}

bool nameHasOwner(GDBusConnection *bus, const QByteArray &name)
{
    GError *rawError = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name.constData()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, dbusTimeoutMs,
        nullptr, &rawError));
    ErrorPtr error(rawError);
    if (!reply) {
        qCDebug(lcProtection) << "The bus did not answer:" << errorText(error.get());
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply.get(), "(b)", &owned);
    return owned;
}

// The Secret Service when it is running already. It is never started here: a bus that could start one
// (D-Bus activation) would bring up a daemon that may prompt for the keyring's password.
ServicePtr runningSecretService()
{
    if (secretServiceSwitchedOff())
        return {};
    {
        const ConnectionPtr bus = runningSessionBus();
        if (!bus || !nameHasOwner(bus.get(), secretServiceBusName()))
            return {};
    }
    GError *rawError = nullptr;
    // No session is opened here: that call would still run with the proxy's long default time-out.
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &rawError));
    ErrorPtr error(rawError);
    if (service) {
        g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(service.get()), dbusTimeoutMs);
        if (secret_service_ensure_session_sync(service.get(), nullptr, &rawError))
            return service;
        error.reset(rawError);
    }
    qCDebug(lcProtection) << "The Secret Service did not answer:" << errorText(error.get());
    // Forget the shared proxy, so that the next attempt starts afresh.
    service.reset();
    secret_service_disconnect();
    return {};
}

HashTablePtr keyAttributes()
{
    HashTablePtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char *>("xdg:schema"), const_cast<char *>(schemaName));
    g_hash_table_insert(attributes.get(), const_cast<char *>(keyVersionAttribute),
                        const_cast<char *>(keyVersion));
    return attributes;
}

// Every key of ours in an unlocked collection. Locked items are passed over, as unlocking them would prompt.
// Two copies of the program starting at once may each have stored a key, so there can be more than one.
std::vector<Key> secretServiceKeys(SecretService *service)
{
    std::vector<Key> keys;
    GError *rawError = nullptr;
    gchar **rawUnlocked = nullptr;
    gchar **rawLocked = nullptr;
    const HashTablePtr attributes = keyAttributes();
    const bool searched = secret_service_search_for_dbus_paths_sync(
        service, nullptr, attributes.get(), nullptr, &rawUnlocked, &rawLocked, &rawError);
    ErrorPtr error(rawError);
    const StrvPtr unlocked(rawUnlocked);
    const StrvPtr locked(rawLocked);
    if (!searched) {
        qCDebug(lcProtection) << "Searching the Secret Service failed:" << errorText(error.get());
        return keys;
    }
    if (!unlocked || !unlocked.get()[0]) {
        if (locked && locked.get()[0])
            qCDebug(lcProtection) << "The Secret Service holds the key in a locked collection";
        return keys;
    }
    const HashTablePtr secrets(secret_service_get_secrets_for_dbus_paths_sync(
        service, const_cast<const gchar **>(unlocked.get()), nullptr, &rawError));
    error.reset(rawError);
    if (!secrets) {
        qCDebug(lcProtection) << "Reading from the Secret Service failed:" << errorText(error.get());
        return keys;
    }
    for (gchar **path = unlocked.get(); *path; ++path) {
        auto *value = static_cast<SecretValue *>(g_hash_table_lookup(secrets.get(), *path));
        if (!value)
            continue;
        gsize length = 0;
        const gchar *bytes = secret_value_get(value, &length);
        if (length != crypto_secretbox_KEYBYTES)
            continue;
        Key key;
        std::memcpy(key.bytes.data(), bytes, key.bytes.size());
        keys.push_back(key);
    }
    return keys;
}

// Asks a property of the service without starting anything, within the short time-out.
std::optional<bool> collectionLocked(SecretService *service, const char *collectionPath)
{
    GDBusProxy *proxy = G_DBUS_PROXY(service);
    GError *rawError = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), collectionPath,
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, dbusTimeoutMs, nullptr, &rawError));
    ErrorPtr error(rawError);
    if (!reply) {
        qCDebug(lcProtection) << "The Secret Service did not tell whether its collection is locked:"
                              << errorText(error.get());
        return std::nullopt;
    }
    GVariant *rawValue = nullptr;
    g_variant_get(reply.get(), "(v)", &rawValue);
    const VariantPtr value(rawValue);
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN))
        return std::nullopt;
    return g_variant_get_boolean(value.get()) != FALSE;
}

// Stores `key` in the default collection when that exists and is unlocked. A missing default collection is
// not created, and a locked one not unlocked: both would prompt.
bool storeSecretServiceKey(SecretService *service, const Key &key)
{
    GError *rawError = nullptr;
    const std::unique_ptr<gchar, GFree> collection(
        secret_service_read_alias_dbus_path_sync(service, "default", nullptr, &rawError));
    ErrorPtr error(rawError);
    if (!collection || std::strcmp(collection.get(), "/") == 0) {
        qCDebug(lcProtection) << "The Secret Service has no default collection" << errorText(error.get());
        return false;
    }
    if (collectionLocked(service, collection.get()).value_or(true)) {
        qCDebug(lcProtection) << "The Secret Service's default collection is locked";
        return false;
    }

    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&builder, "{ss}", "xdg:schema", schemaName);
    g_variant_builder_add(&builder, "{ss}", keyVersionAttribute, keyVersion);
    const HashTablePtr properties(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                                        reinterpret_cast<GDestroyNotify>(g_variant_unref)));
    g_hash_table_insert(properties.get(), const_cast<char *>("org.freedesktop.Secret.Item.Label"),
                        g_variant_ref_sink(g_variant_new_string(keyLabel)));
    g_hash_table_insert(properties.get(), const_cast<char *>("org.freedesktop.Secret.Item.Attributes"),
                        g_variant_ref_sink(g_variant_builder_end(&builder)));

    SecretValue *value = secret_value_new(reinterpret_cast<const gchar *>(key.bytes.data()),
                                          gssize(key.bytes.size()), "application/octet-stream");
    const std::unique_ptr<gchar, GFree> item(secret_service_create_item_dbus_path_sync(
        service, collection.get(), properties.get(), value, SECRET_ITEM_CREATE_NONE, nullptr, &rawError));
    secret_value_unref(value);
    error.reset(rawError);
    if (!item) {
        qCDebug(lcProtection) << "Storing the key in the Secret Service failed:" << errorText(error.get());
        return false;
    }
    return true;
}

// The key file

QByteArray keyFolderPath()
{
    const QString dataHome = userDataHome();
    return dataHome.isEmpty() ? QByteArray() : QFile::encodeName(dataHome + QStringLiteral("/Vaziv"));
}

enum class KeyFileState { Read, Missing, Unsafe, WrongSize, Failed };

struct KeyFileRead
{
    KeyFileState state = KeyFileState::Failed;
    int error = 0;
};

// A key file counts only when it is a regular file of ours that nobody else may read or change: a key that
// others could read is no secret, and one that others could change may be theirs.
KeyFileRead readKeyFile(const QByteArray &path, Key &key)
{
    const int fd = open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return {KeyFileState::Missing, errno};
        if (errno == ELOOP)
            return {KeyFileState::Unsafe, errno};
        return {KeyFileState::Failed, errno};
    }
    KeyFileRead result;
    struct stat status = {};
    if (fstat(fd, &status) != 0) {
        result = {KeyFileState::Failed, errno};
    } else if (!S_ISREG(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
        result = {KeyFileState::Unsafe, 0};
    } else if (status.st_size != off_t(key.bytes.size())) {
        result = {KeyFileState::WrongSize, 0};
    } else {
        size_t done = 0;
        while (done < key.bytes.size()) {
            const ssize_t n = read(fd, key.bytes.data() + done, key.bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += size_t(n);
        }
        result = done == key.bytes.size() ? KeyFileRead{KeyFileState::Read, 0}
                                          : KeyFileRead{KeyFileState::WrongSize, 0};
    }
    close(fd);
    return result;
}

bool writeAll(int fd, const unsigned char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

enum class KeyFileWrite { Written, AlreadyThere, Failed };

// Writes a new key file in full under a temporary name and then puts it in place, so that nobody ever reads a
// part of it. A new file is linked in, which fails when another copy of the program got there first; an
// unusable one is replaced by renaming over it.
KeyFileWrite writeKeyFile(const QByteArray &folder, const QByteArray &path, const Key &key, bool replace,
                          int *error)
{
    QByteArray temporary = folder + "/.protection-key-XXXXXX";
    const int fd = mkstemp(temporary.data()); // mode 0600
    if (fd < 0) {
        *error = errno;
        return KeyFileWrite::Failed;
    }
    const bool written =
        fchmod(fd, 0600) == 0 && writeAll(fd, key.bytes.data(), key.bytes.size()) && fsync(fd) == 0;
    *error = written ? 0 : (errno != 0 ? errno : EIO);
    if (close(fd) != 0 && written)
        *error = errno;
    if (*error != 0) {
        unlink(temporary.constData());
        return KeyFileWrite::Failed;
    }
    KeyFileWrite outcome = KeyFileWrite::Written;
    if (!replace) {
        if (link(temporary.constData(), path.constData()) != 0) {
            if (errno == EEXIST) {
                outcome = KeyFileWrite::AlreadyThere;
            } else if (rename(temporary.constData(), path.constData()) != 0) { // a file system without links
                *error = errno;
                outcome = KeyFileWrite::Failed;
            }
        }
        unlink(temporary.constData());
    } else if (rename(temporary.constData(), path.constData()) != 0) {
        *error = errno;
        outcome = KeyFileWrite::Failed;
        unlink(temporary.constData());
    }
    if (outcome == KeyFileWrite::Written) {
        if (const int dirFd = open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
            fsync(dirFd);
            close(dirFd);
        }
    }
    return outcome;
}

QString keyFileDisplayPath(const QByteArray &path)
{
    return QFile::decodeName(path);
}

bool keyFileKeyForProtecting(Key &key, QString *errorString)
{
    const QByteArray folder = keyFolderPath();
    if (folder.isEmpty()) {
        setError(errorString,
                 QStringLiteral("No folder for the protection key: the home folder is unknown."));
        return false;
    }
    if (const int error = makeFolderForUserAlone(folder); error != 0) {
        setError(errorString, QStringLiteral("Cannot create the folder \"%1\". %2")
                                  .arg(keyFileDisplayPath(folder), systemError(error)));
        return false;
    }
    const QByteArray path = folder + '/' + keyFileName;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const KeyFileRead read = readKeyFile(path, key);
        bool replace = false;
        switch (read.state) {
        case KeyFileState::Read:
            return true;
        case KeyFileState::Failed:
            setError(errorString, QStringLiteral("Cannot read the protection key \"%1\". %2")
                                      .arg(keyFileDisplayPath(path), systemError(read.error)));
            return false;
        case KeyFileState::Missing:
            break;
        case KeyFileState::Unsafe:
        case KeyFileState::WrongSize:
            // Whatever it sealed cannot be opened safely any more, so a fresh key loses nothing.
            qCWarning(lcProtection) << "Replacing the protection key" << keyFileDisplayPath(path)
                                    << (read.state == KeyFileState::Unsafe
                                            ? "as it is not a file that only this user can read and change"
                                            : "as it is damaged");
            replace = true;
            break;
        }
        key = Key::random();
        int error = 0;
        switch (writeKeyFile(folder, path, key, replace, &error)) {
        case KeyFileWrite::Written:
            return true;
        case KeyFileWrite::AlreadyThere:
            continue; // another copy of the program made one just now: use that
        case KeyFileWrite::Failed:
            setError(errorString, QStringLiteral("Cannot write the protection key \"%1\". %2")
                                      .arg(keyFileDisplayPath(path), systemError(error)));
            return false;
        }
    }
    setError(errorString,
             QStringLiteral("Cannot read the protection key \"%1\".").arg(keyFileDisplayPath(path)));
    return false;
}

bool keyFileKeyForUnprotecting(Key &key, QString *errorString)
{
    const QByteArray folder = keyFolderPath();
    if (folder.isEmpty()) {
        setError(errorString, QStringLiteral("No protection key: the home folder is unknown."));
        return false;
    }
    const QByteArray path = folder + '/' + keyFileName;
    const KeyFileRead read = readKeyFile(path, key);
    switch (read.state) {
    case KeyFileState::Read:
        return true;
    case KeyFileState::Missing:
        setError(errorString,
                 QStringLiteral("The protection key \"%1\" does not exist.").arg(keyFileDisplayPath(path)));
        return false;
    case KeyFileState::Unsafe:
        setError(errorString,
                 QStringLiteral("The protection key \"%1\" is not used: it is not a file that only "
                                "this user can read and change.")
                     .arg(keyFileDisplayPath(path)));
        return false;
    case KeyFileState::WrongSize:
        setError(errorString,
                 QStringLiteral("The protection key \"%1\" is damaged.").arg(keyFileDisplayPath(path)));
        return false;
    case KeyFileState::Failed:
        break;
    }
    setError(errorString, QStringLiteral("Cannot read the protection key \"%1\". %2")
                              .arg(keyFileDisplayPath(path), systemError(read.error)));
    return false;
}

// Sealing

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
    if (const ServicePtr service = runningSecretService()) {
        const std::vector<Key> keys = secretServiceKeys(service.get());
        if (!keys.empty())
            return seal(plain, keys.front(), secretServiceTag);
        if (const Key key = Key::random(); storeSecretServiceKey(service.get(), key))
            return seal(plain, key, secretServiceTag);
    }
    Key key;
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
        const ServicePtr service = runningSecretService();
        if (!service) {
            setError(errorString,
                     QStringLiteral("The data was protected with a key kept by the Secret Service, "
                                    "which is not available."));
            return std::nullopt;
        }
        const std::vector<Key> keys = secretServiceKeys(service.get());
        for (const Key &key : keys) {
            if (std::optional<QByteArray> plain = openSealed(protectedForm, key))
                return plain;
        }
        setError(errorString, keys.empty()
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
