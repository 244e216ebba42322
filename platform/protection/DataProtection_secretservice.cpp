#include "DataProtection_p.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

// The headers give the types and signatures only: libsecret, and GIO with it, is loaded at run time on first
// use (see SecretApi), so that a start that never needs the Secret Service never pays for them. GLib's D-Bus
// headers use "signals" as a member name, which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <dlfcn.h>
#include <sys/stat.h>

namespace Vaziv::Protection {
namespace {

// Short enough that a hung service costs the user a moment, long enough for a busy machine.
constexpr int dbusTimeoutMs = 3000;
// Nothing waits on a lookup made without blocking, so it may take as long as a keyring that is still
// starting with the desktop needs; D-Bus's own default.
constexpr int laterTimeoutMs = 25000;

constexpr char schemaName[] = "org.vaziv.DataProtectionKey";
constexpr char keyVersionAttribute[] = "key-version";
constexpr char keyVersion[] = "1";
constexpr char keyLabel[] = "Vaziv data protection key";

// Every function of libsecret, GIO and GLib used here. GLib's type-checking cast macros call functions of
// their own, so the code below casts plainly instead (a SecretService is a GDBusProxy by derivation).
#define VAZIV_SECRET_FUNCTIONS(F)                                                                            \
    F(secret_service_get)                                                                                    \
    F(secret_service_get_finish)                                                                             \
    F(secret_service_get_sync)                                                                               \
    F(secret_service_ensure_session)                                                                         \
    F(secret_service_ensure_session_finish)                                                                  \
    F(secret_service_ensure_session_sync)                                                                    \
    F(secret_service_search_for_dbus_paths)                                                                  \
    F(secret_service_search_for_dbus_paths_finish)                                                           \
    F(secret_service_search_for_dbus_paths_sync)                                                             \
    F(secret_service_get_secrets_for_dbus_paths)                                                             \
    F(secret_service_get_secrets_for_dbus_paths_finish)                                                      \
    F(secret_service_get_secrets_for_dbus_paths_sync)                                                        \
    F(secret_service_read_alias_dbus_path_sync)                                                              \
    F(secret_service_create_item_dbus_path_sync)                                                             \
    F(secret_service_disconnect)                                                                             \
    F(secret_value_new)                                                                                      \
    F(secret_value_get)                                                                                      \
    F(secret_value_unref)                                                                                    \
    F(g_bus_get)                                                                                             \
    F(g_bus_get_finish)                                                                                      \
    F(g_bus_get_sync)                                                                                        \
    F(g_dbus_connection_set_exit_on_close)                                                                   \
    F(g_dbus_connection_call)                                                                                \
    F(g_dbus_connection_call_finish)                                                                         \
    F(g_dbus_connection_call_sync)                                                                           \
    F(g_dbus_proxy_set_default_timeout)                                                                      \
    F(g_dbus_proxy_get_connection)                                                                           \
    F(g_dbus_proxy_get_name)                                                                                 \
    F(g_cancellable_new)                                                                                     \
    F(g_cancellable_cancel)                                                                                  \
    F(g_object_unref)                                                                                        \
    F(g_error_free)                                                                                          \
    F(g_free)                                                                                                \
    F(g_strfreev)                                                                                            \
    F(g_str_hash)                                                                                            \
    F(g_str_equal)                                                                                           \
    F(g_hash_table_new)                                                                                      \
    F(g_hash_table_new_full)                                                                                 \
    F(g_hash_table_insert)                                                                                   \
    F(g_hash_table_lookup)                                                                                   \
    F(g_hash_table_unref)                                                                                    \
    F(g_variant_new)                                                                                         \
    F(g_variant_new_string)                                                                                  \
    F(g_variant_get)                                                                                         \
    F(g_variant_ref_sink)                                                                                    \
    F(g_variant_unref)                                                                                       \
    F(g_variant_is_of_type)                                                                                  \
    F(g_variant_get_boolean)                                                                                 \
    F(g_variant_builder_init)                                                                                \
    F(g_variant_builder_add)                                                                                 \
    F(g_variant_builder_end)                                                                                 \
    F(g_main_context_iteration)

// libsecret and what it brings along, loaded once and kept for the life of the process: GLib's type
// system cannot be unloaded.
struct SecretApi
{
#define VAZIV_SECRET_POINTER(name) decltype(&::name) name = nullptr;
    VAZIV_SECRET_FUNCTIONS(VAZIV_SECRET_POINTER)
#undef VAZIV_SECRET_POINTER
};

} // namespace

std::optional<QByteArray> secretLibraryFile(const QByteArray &setting, QString *why)
{
    if (setting.isEmpty())
        return QByteArrayLiteral("libsecret-1.so.0");
    // The loader would search for a bare name and take a relative path from the current folder; a file that
    // someone else may write is their code. Either would run as this user, with the keys in reach.
    if (!setting.startsWith('/')) {
        *why = QStringLiteral("it is not an absolute path");
        return std::nullopt;
    }
    struct stat status = {};
    if (stat(setting.constData(), &status) != 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        *why = QStringLiteral("it is not a regular file");
        return std::nullopt;
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = QStringLiteral("others than its owner may write it");
        return std::nullopt;
    }
    return setting;
}

namespace {

const SecretApi *loadSecretApi()
{
    QString why;
    const std::optional<QByteArray> file = secretLibraryFile(qgetenv("VAZIV_SECRET_LIBRARY"), &why);
    if (!file) {
        qCWarning(lcProtection).noquote() << "VAZIV_SECRET_LIBRARY is not used:" << why;
        return nullptr;
    }
    void *library = dlopen(file->constData(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        qCDebug(lcProtection) << "libsecret is not available:" << dlerror();
        return nullptr;
    }
    auto api = std::make_unique<SecretApi>();
    bool complete = true;
    // Looked up through the library's handle, which finds GIO's and GLib's functions among its own
    // dependencies.
#define VAZIV_SECRET_RESOLVE(name)                                                                           \
    api->name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name));                                  \
    if (!api->name) {                                                                                        \
        qCDebug(lcProtection) << "libsecret lacks" << #name;                                                 \
        complete = false;                                                                                    \
    }
    VAZIV_SECRET_FUNCTIONS(VAZIV_SECRET_RESOLVE)
#undef VAZIV_SECRET_RESOLVE
    if (!complete)
        return nullptr; // the library stays loaded: unloading GLib's types is not safe
    return api.release();
}

// The library, loaded on the first call; null when it cannot be had, which counts as no Secret Service.
const SecretApi *secretApi()
{
    static const SecretApi *const api = loadSecretApi();
    return api;
}

const GVariantType *variantType(const char *typeString)
{
    // What G_VARIANT_TYPE does, without its checking call: a type string is a GVariantType.
    return reinterpret_cast<const GVariantType *>(typeString);
}

GDBusProxy *proxyOf(SecretService *service)
{
    return reinterpret_cast<GDBusProxy *>(service);
}

// Owners of what GLib hands over, each released through the loaded library.
struct GErrorFree
{
    void operator()(GError *error) const { secretApi()->g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref
{
    void operator()(gpointer object) const { secretApi()->g_object_unref(object); }
};
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using ConnectionPtr = std::unique_ptr<GDBusConnection, GObjectUnref>;
using CancellablePtr = std::unique_ptr<GCancellable, GObjectUnref>;

struct GStrvFree
{
    void operator()(gchar **strings) const { secretApi()->g_strfreev(strings); }
};
using StrvPtr = std::unique_ptr<gchar *, GStrvFree>;

struct GHashTableUnref
{
    void operator()(GHashTable *table) const { secretApi()->g_hash_table_unref(table); }
};
using HashTablePtr = std::unique_ptr<GHashTable, GHashTableUnref>;

struct GVariantUnref
{
    void operator()(GVariant *variant) const { secretApi()->g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GFree
{
    void operator()(gpointer memory) const { secretApi()->g_free(memory); }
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

// Whether a session bus is already running, told from the environment alone. Without an address GLib would
// try to autolaunch a bus (dbus-launch), which is never wanted from here. Asked before the library is
// loaded, so that a desktop without a bus never loads it.
bool sessionBusRunning()
{
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address.isEmpty())
        return !address.contains("autolaunch:");
    const QByteArray runtimeDir = qgetenv("XDG_RUNTIME_DIR");
    struct stat status = {};
    return !runtimeDir.isEmpty() && stat((runtimeDir + "/bus").constData(), &status) == 0 &&
           S_ISSOCK(status.st_mode);
}

// The library when a Secret Service may be there: not switched off, a session bus running, and libsecret
// at hand. Null otherwise.
const SecretApi *secretApiIfUseful()
{
    if (secretServiceSwitchedOff() || !sessionBusRunning())
        return nullptr;
    return secretApi();
}

ConnectionPtr runningSessionBus(const SecretApi &api)
{
    GError *rawError = nullptr;
    ConnectionPtr bus(api.g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &rawError));
    ErrorPtr error(rawError);
    if (!bus) {
        qCDebug(lcProtection) << "No session bus:" << errorText(error.get());
        return {};
    }
    // GLib's shared bus would otherwise end the whole program when the bus goes away.
    api.g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    return bus;
}

GVariant *nameHasOwnerArguments(const SecretApi &api)
{
    return api.g_variant_new("(s)", secretServiceBusName().constData());
}

bool ownedFromReply(const SecretApi &api, GVariant *reply)
{
    gboolean owned = FALSE;
    api.g_variant_get(reply, "(b)", &owned);
    return owned;
}

bool nameHasOwner(const SecretApi &api, GDBusConnection *bus)
{
    GError *rawError = nullptr;
    VariantPtr reply(api.g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        nameHasOwnerArguments(api), variantType("(b)"), G_DBUS_CALL_FLAGS_NONE, dbusTimeoutMs, nullptr,
        &rawError));
    ErrorPtr error(rawError);
    if (!reply) {
        qCDebug(lcProtection) << "The bus did not answer:" << errorText(error.get());
        return false;
    }
    return ownedFromReply(api, reply.get());
}

void forgetService(const SecretApi &api, const GError *error)
{
    qCDebug(lcProtection) << "The Secret Service did not answer:" << errorText(error);
    // Forget the shared proxy, so that the next attempt starts afresh.
    api.secret_service_disconnect();
}

// The Secret Service when it is running already. It is never started here: a bus that could start one
// (D-Bus activation) would bring up a daemon that may prompt for the keyring's password.
ServicePtr runningSecretService(const SecretApi &api)
{
    {
        const ConnectionPtr bus = runningSessionBus(api);
        if (!bus || !nameHasOwner(api, bus.get()))
            return {};
    }
    GError *rawError = nullptr;
    // No session is opened here: that call would still run with the proxy's long default time-out.
    ServicePtr service(api.secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &rawError));
    ErrorPtr error(rawError);
    if (service) {
        api.g_dbus_proxy_set_default_timeout(proxyOf(service.get()), dbusTimeoutMs);
        if (api.secret_service_ensure_session_sync(service.get(), nullptr, &rawError))
            return service;
        error.reset(rawError);
    }
    service.reset();
    forgetService(api, error.get());
    return {};
}

HashTablePtr keyAttributes(const SecretApi &api)
{
    HashTablePtr attributes(api.g_hash_table_new(api.g_str_hash, api.g_str_equal));
    api.g_hash_table_insert(attributes.get(), const_cast<char *>("xdg:schema"),
                            const_cast<char *>(schemaName));
    api.g_hash_table_insert(attributes.get(), const_cast<char *>(keyVersionAttribute),
                            const_cast<char *>(keyVersion));
    return attributes;
}

// What a search found, before the secrets are read. Locked items are passed over, as unlocking them would
// prompt. Two copies of the program starting at once may each have stored a key, so there can be more than
// one.
bool searchedUnlocked(const StrvPtr &unlocked, const StrvPtr &locked, SecretServiceKeys &found)
{
    if (unlocked && unlocked.get()[0])
        return true;
    if (locked && locked.get()[0]) {
        qCDebug(lcProtection) << "The Secret Service holds the key in a locked collection";
        found.locked = true;
    }
    return false;
}

void collectKeys(const SecretApi &api, gchar **paths, GHashTable *secrets, SecretServiceKeys &found)
{
    for (gchar **path = paths; *path; ++path) {
        auto *value = static_cast<SecretValue *>(api.g_hash_table_lookup(secrets, *path));
        if (!value)
            continue;
        gsize length = 0;
        const gchar *bytes = api.secret_value_get(value, &length);
        if (length != crypto_secretbox_KEYBYTES)
            continue;
        Key key;
        std::memcpy(key.bytes.data(), bytes, key.bytes.size());
        found.keys.push_back(key);
    }
}

SecretServiceKeys keysOf(const SecretApi &api, SecretService *service)
{
    SecretServiceKeys found;
    found.reached = true;
    GError *rawError = nullptr;
    gchar **rawUnlocked = nullptr;
    gchar **rawLocked = nullptr;
    const HashTablePtr attributes = keyAttributes(api);
    const bool searched = api.secret_service_search_for_dbus_paths_sync(
        service, nullptr, attributes.get(), nullptr, &rawUnlocked, &rawLocked, &rawError);
    ErrorPtr error(rawError);
    const StrvPtr unlocked(rawUnlocked);
    const StrvPtr locked(rawLocked);
    if (!searched) {
        qCDebug(lcProtection) << "Searching the Secret Service failed:" << errorText(error.get());
        return found;
    }
    if (!searchedUnlocked(unlocked, locked, found))
        return found;
    const HashTablePtr secrets(api.secret_service_get_secrets_for_dbus_paths_sync(
        service, const_cast<const gchar **>(unlocked.get()), nullptr, &rawError));
    error.reset(rawError);
    if (!secrets) {
        qCDebug(lcProtection) << "Reading from the Secret Service failed:" << errorText(error.get());
        return found;
    }
    collectKeys(api, unlocked.get(), secrets.get(), found);
    return found;
}

// Asks a property of the service without starting anything, within the short time-out.
std::optional<bool> collectionLocked(const SecretApi &api, SecretService *service, const char *collectionPath)
{
    GDBusProxy *proxy = proxyOf(service);
    GError *rawError = nullptr;
    VariantPtr reply(api.g_dbus_connection_call_sync(
        api.g_dbus_proxy_get_connection(proxy), api.g_dbus_proxy_get_name(proxy), collectionPath,
        "org.freedesktop.DBus.Properties", "Get",
        api.g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), variantType("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, dbusTimeoutMs, nullptr, &rawError));
    ErrorPtr error(rawError);
    if (!reply) {
        qCDebug(lcProtection) << "The Secret Service did not tell whether its collection is locked:"
                              << errorText(error.get());
        return std::nullopt;
    }
    GVariant *rawValue = nullptr;
    api.g_variant_get(reply.get(), "(v)", &rawValue);
    const VariantPtr value(rawValue);
    if (!api.g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN))
        return std::nullopt;
    return api.g_variant_get_boolean(value.get()) != FALSE;
}

// Stores `key` in the default collection when that exists and is unlocked. A missing default collection is
// not created, and a locked one not unlocked: both would prompt.
bool storeSecretServiceKey(const SecretApi &api, SecretService *service, const Key &key)
{
    GError *rawError = nullptr;
    const std::unique_ptr<gchar, GFree> collection(
        api.secret_service_read_alias_dbus_path_sync(service, "default", nullptr, &rawError));
    ErrorPtr error(rawError);
    if (!collection || std::strcmp(collection.get(), "/") == 0) {
        qCDebug(lcProtection) << "The Secret Service has no default collection" << errorText(error.get());
        return false;
    }
    if (collectionLocked(api, service, collection.get()).value_or(true)) {
        qCDebug(lcProtection) << "The Secret Service's default collection is locked";
        return false;
    }

    GVariantBuilder builder;
    api.g_variant_builder_init(&builder, variantType("a{ss}"));
    api.g_variant_builder_add(&builder, "{ss}", "xdg:schema", schemaName);
    api.g_variant_builder_add(&builder, "{ss}", keyVersionAttribute, keyVersion);
    const HashTablePtr properties(api.g_hash_table_new_full(
        api.g_str_hash, api.g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(api.g_variant_unref)));
    api.g_hash_table_insert(properties.get(), const_cast<char *>("org.freedesktop.Secret.Item.Label"),
                            api.g_variant_ref_sink(api.g_variant_new_string(keyLabel)));
    api.g_hash_table_insert(properties.get(), const_cast<char *>("org.freedesktop.Secret.Item.Attributes"),
                            api.g_variant_ref_sink(api.g_variant_builder_end(&builder)));

    SecretValue *value = api.secret_value_new(reinterpret_cast<const gchar *>(key.bytes.data()),
                                              gssize(key.bytes.size()), "application/octet-stream");
    const std::unique_ptr<gchar, GFree> item(api.secret_service_create_item_dbus_path_sync(
        service, collection.get(), properties.get(), value, SECRET_ITEM_CREATE_NONE, nullptr, &rawError));
    api.secret_value_unref(value);
    error.reset(rawError);
    if (!item) {
        qCDebug(lcProtection) << "Storing the key in the Secret Service failed:" << errorText(error.get());
        return false;
    }
    return true;
}

// One lookup made without blocking: each step's callback starts the next, and the last one hands the keys
// to `done` through `context`'s event queue. The lookup owns itself and ends on every path through finish().
class Lookup
{
public:
    Lookup(const SecretApi &api, QObject *context, std::function<void(SecretServiceKeys)> done)
        : api(api)
        , context(context)
        , done(std::move(done))
        , cancellable(api.g_cancellable_new())
    {
        // A context that goes away (the window closed) cancels what is under way; the steps then end soon.
        destroyed = QObject::connect(context, &QObject::destroyed,
                                     [c = cancellable.get(), &api] { api.g_cancellable_cancel(c); });
        // GLib calls back through its default main context. Qt's event loop runs that context itself when
        // it is built on GLib, as on this desktop; under any other event dispatcher it is turned from a
        // timer while the lookup is under way.
        const QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
        if (!dispatcher || !dispatcher->inherits("QEventDispatcherGlib")) {
            pump = new QTimer;
            pump->setInterval(10);
            QObject::connect(pump, &QTimer::timeout,
                             [&api] { api.g_main_context_iteration(nullptr, FALSE); });
            pump->start();
        }
    }

    void start() { api.g_bus_get(G_BUS_TYPE_SESSION, cancellable.get(), &Lookup::busReady, this); }

private:
    static void busReady(GObject *, GAsyncResult *result, gpointer data)
    {
        auto *self = static_cast<Lookup *>(data);
        const SecretApi &api = self->api;
        GError *rawError = nullptr;
        self->bus.reset(api.g_bus_get_finish(result, &rawError));
        ErrorPtr error(rawError);
        if (!self->bus) {
            qCDebug(lcProtection) << "No session bus:" << errorText(error.get());
            return self->finish();
        }
        api.g_dbus_connection_set_exit_on_close(self->bus.get(), FALSE);
        api.g_dbus_connection_call(self->bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "NameHasOwner", nameHasOwnerArguments(api),
                                   variantType("(b)"), G_DBUS_CALL_FLAGS_NONE, laterTimeoutMs,
                                   self->cancellable.get(), &Lookup::ownerKnown, self);
    }

    static void ownerKnown(GObject *, GAsyncResult *result, gpointer data)
    {
        auto *self = static_cast<Lookup *>(data);
        const SecretApi &api = self->api;
        GError *rawError = nullptr;
        const VariantPtr reply(api.g_dbus_connection_call_finish(self->bus.get(), result, &rawError));
        ErrorPtr error(rawError);
        if (!reply) {
            qCDebug(lcProtection) << "The bus did not answer:" << errorText(error.get());
            return self->finish();
        }
        if (!ownedFromReply(api, reply.get()))
            return self->finish();
        api.secret_service_get(SECRET_SERVICE_NONE, self->cancellable.get(), &Lookup::serviceReady, self);
    }

    static void serviceReady(GObject *, GAsyncResult *result, gpointer data)
    {
        auto *self = static_cast<Lookup *>(data);
        const SecretApi &api = self->api;
        GError *rawError = nullptr;
        self->service.reset(api.secret_service_get_finish(result, &rawError));
        ErrorPtr error(rawError);
        if (!self->service) {
            forgetService(api, error.get());
            return self->finish();
        }
        api.g_dbus_proxy_set_default_timeout(proxyOf(self->service.get()), laterTimeoutMs);
        api.secret_service_ensure_session(self->service.get(), self->cancellable.get(), &Lookup::sessionReady,
                                          self);
    }

    static void sessionReady(GObject *, GAsyncResult *result, gpointer data)
    {
        auto *self = static_cast<Lookup *>(data);
        const SecretApi &api = self->api;
        GError *rawError = nullptr;
        if (!api.secret_service_ensure_session_finish(self->service.get(), result, &rawError)) {
            const ErrorPtr error(rawError);
            self->service.reset();
            forgetService(api, error.get());
            return self->finish();
        }
        self->found.reached = true;
        const HashTablePtr attributes = keyAttributes(api);
        api.secret_service_search_for_dbus_paths(self->service.get(), nullptr, attributes.get(),
                                                 self->cancellable.get(), &Lookup::searched, self);
    }

    static void searched(GObject *, GAsyncResult *result, gpointer data)
    {
        auto *self = static_cast<Lookup *>(data);
        const SecretApi &api = self->api;
        GError *rawError = nullptr;
        gchar **rawUnlocked = nullptr;
        gchar **rawLocked = nullptr;
        const bool ok = api.secret_service_search_for_dbus_paths_finish(self->service.get(), result,
                                                                        &rawUnlocked, &rawLocked, &rawError);
        ErrorPtr error(rawError);
        self->unlocked.reset(rawUnlocked);
        const StrvPtr locked(rawLocked);
        if (!ok) {
            qCDebug(lcProtection) << "Searching the Secret Service failed:" << errorText(error.get());
            return self->finish();
        }
        if (!searchedUnlocked(self->unlocked, locked, self->found))
            return self->finish();
        api.secret_service_get_secrets_for_dbus_paths(self->service.get(),
                                                      const_cast<const gchar **>(self->unlocked.get()),
                                                      self->cancellable.get(), &Lookup::secretsRead, self);
    }

    static void secretsRead(GObject *, GAsyncResult *result, gpointer data)
    {
        auto *self = static_cast<Lookup *>(data);
        const SecretApi &api = self->api;
        GError *rawError = nullptr;
        const HashTablePtr secrets(
            api.secret_service_get_secrets_for_dbus_paths_finish(self->service.get(), result, &rawError));
        ErrorPtr error(rawError);
        if (!secrets)
            qCDebug(lcProtection) << "Reading from the Secret Service failed:" << errorText(error.get());
        else
            collectKeys(api, self->unlocked.get(), secrets.get(), self->found);
        self->finish();
    }

    // Hands the outcome over on a later turn of Qt's event loop, outside GLib's callback, and ends.
    void finish()
    {
        QObject::disconnect(destroyed);
        if (context) {
            QMetaObject::invokeMethod(
                context.data(), [done = std::move(done), found = std::move(found)] { done(found); },
                Qt::QueuedConnection);
        }
        if (pump)
            pump->deleteLater(); // this may run inside the timer's own call
        delete this;
    }

    const SecretApi &api;
    QPointer<QObject> context;
    std::function<void(SecretServiceKeys)> done;
    CancellablePtr cancellable;
    QMetaObject::Connection destroyed;
    QTimer *pump = nullptr;
    ConnectionPtr bus;
    ServicePtr service;
    StrvPtr unlocked;
    SecretServiceKeys found;
};

} // namespace

SecretServiceKeys secretServiceKeys()
{
    const SecretApi *api = secretApiIfUseful();
    if (!api)
        return {};
    const ServicePtr service = runningSecretService(*api);
    if (!service)
        return {};
    return keysOf(*api, service.get());
}

void secretServiceKeysLater(QObject *context, std::function<void(SecretServiceKeys)> done)
{
    const SecretApi *api = secretApiIfUseful();
    if (!api) {
        QMetaObject::invokeMethod(
            context, [done = std::move(done)] { done({}); }, Qt::QueuedConnection);
        return;
    }
    (new Lookup(*api, context, std::move(done)))->start();
}

bool secretServiceKeyForProtecting(Key &key)
{
    const SecretApi *api = secretApiIfUseful();
    if (!api)
        return false;
    const ServicePtr service = runningSecretService(*api);
    if (!service)
        return false;
    if (const SecretServiceKeys found = keysOf(*api, service.get()); !found.keys.empty()) {
        key = found.keys.front();
        return true;
    }
    key = Key::random();
    return storeSecretServiceKey(*api, service.get(), key);
}

} // namespace Vaziv::Protection
