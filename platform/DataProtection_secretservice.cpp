#include "DataProtection_p.h"

// GLib's D-Bus headers use "signals" as a member name, which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <cstring>
#include <memory>
#include <optional>

#include <sys/stat.h>

namespace Vaziv::Protection {
namespace {

// Short enough that a hung service costs the user a moment, long enough for a busy machine.
constexpr int dbusTimeoutMs = 3000;

constexpr char schemaName[] = "org.vaziv.DataProtectionKey";
constexpr char keyVersionAttribute[] = "key-version";
constexpr char keyVersion[] = "1";
constexpr char keyLabel[] = "Vaziv data protection key";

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
std::vector<Key> keysOf(SecretService *service)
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

} // namespace

std::optional<std::vector<Key>> secretServiceKeys()
{
    const ServicePtr service = runningSecretService();
    if (!service)
        return std::nullopt;
    return keysOf(service.get());
}

bool secretServiceKeyForProtecting(Key &key)
{
    const ServicePtr service = runningSecretService();
    if (!service)
        return false;
    if (const std::vector<Key> keys = keysOf(service.get()); !keys.empty()) {
        key = keys.front();
        return true;
    }
    key = Key::random();
    return storeSecretServiceKey(service.get(), key);
}

} // namespace Vaziv::Protection
