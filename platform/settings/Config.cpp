#include "Config.h"

#include "ConfigDefaults.h"
#include "SettingsFile.h"
#include "Slashes.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcConfig, "vaziv.config", QtInfoMsg)

#include <cstdio>

namespace Vaziv::Config {
namespace {

// The settings file's key for each value a person may set up there; the others come from the environment
// or the build alone.
const char *fileKeyOf(const char *name)
{
    static const struct
    {
        const char *name;
        const char *key;
    } keys[] = {{"VAZIV_CONSUMER_KEY", SettingsFile::ConsumerKey},
                {"VAZIV_CONSUMER_SECRET", SettingsFile::ConsumerSecret},
                {"VAZIV_API_VERSION", SettingsFile::ApiVersion},
                {"VAZIV_API_BASE", SettingsFile::ApiBase},
                {"VAZIV_WEB_BASE", SettingsFile::WebBase},
                {"VAZIV_GLOBAL_SHORTCUT", SettingsFile::GlobalShortcut},
                {"VAZIV_LINK_CARDS", SettingsFile::LinkCards},
                {"VAZIV_CLIENT_ID", SettingsFile::ClientId},
                {"VAZIV_CLIENT_SECRET", SettingsFile::ClientSecret},
                {"VAZIV_REDIRECT_PORT", SettingsFile::RedirectPort}};
    for (const auto &k : keys) {
        if (qstrcmp(k.name, name) == 0)
            return k.key;
    }
    return nullptr;
}

// The environment, then the settings file, then the build; an empty value counts as unset at each level.
QString value(const char *name, const char *builtIn)
{
    QString v = qEnvironmentVariable(name);
    if (v.isEmpty()) {
        if (const char *key = fileKeyOf(name))
            v = SettingsFile::read().value(key);
    }
    if (v.isEmpty())
        v = QString::fromUtf8(builtIn);
    return v;
}

// The sealed secret of the settings file, when that is where the consumer secret comes from.
QString sealedConsumerSecret()
{
    if (!qEnvironmentVariable("VAZIV_CONSUMER_SECRET").isEmpty())
        return {};
    return SettingsFile::read().value(SettingsFile::ConsumerSecret);
}

QString base(const char *name, const char *builtIn)
{
    return withoutTrailingSlashes(value(name, builtIn));
}

// Today's interface lives on another host; a base the build configured itself is kept under either.
const char *versionBase(const char *builtIn)
{
    return apiVersion() == 2 && qstrcmp(builtIn, "https://api.twitter.com") == 0 ? "https://api.x.com"
                                                                                 : builtIn;
}

} // namespace

QString consumerKey()
{
    return value("VAZIV_CONSUMER_KEY", VAZIV_DEFAULT_CONSUMER_KEY);
}
QString consumerSecret()
{
    const QString stored = sealedConsumerSecret();
    if (stored.isEmpty())
        return value("VAZIV_CONSUMER_SECRET", VAZIV_DEFAULT_CONSUMER_SECRET);
    QString reason;
    const std::optional<QString> secret = SettingsFile::unsealSecret(stored, &reason);
    if (!secret) {
        qCWarning(lcConfig).noquote()
            << "The consumer secret of" << SettingsFile::path() << "cannot be unsealed:" << reason;
        return {};
    }
    return *secret;
}
bool consumerSecretConfigured()
{
    return !sealedConsumerSecret().isEmpty() ||
           !value("VAZIV_CONSUMER_SECRET", VAZIV_DEFAULT_CONSUMER_SECRET).isEmpty();
}
bool consumerSecretSealed()
{
    return sealedConsumerSecret().startsWith(u'{');
}
int apiVersion()
{
    const auto known = [](QStringView v) { return v == u"1" ? 1 : v == u"2" ? 2 : 0; };
    const int builtIn = qMax(known(QString::fromUtf8(VAZIV_DEFAULT_API_VERSION)), 1);
    const QString v = value("VAZIV_API_VERSION", VAZIV_DEFAULT_API_VERSION);
    if (const int version = known(v))
        return version;
    // Named once for each value, however often the setting is read.
    static QString named;
    if (named != v) {
        named = v;
        std::fprintf(stderr, "vaziv: VAZIV_API_VERSION \"%s\" is neither 1 nor 2; using %d\n",
                     v.toLocal8Bit().constData(), builtIn);
    }
    return builtIn;
}
QString apiBase()
{
    return base("VAZIV_API_BASE", versionBase(VAZIV_DEFAULT_API_BASE));
}
QString webBase()
{
    // The OAuth 2.0 authorize page lives on the service's web host, not on its API host.
    if (oauth2Login() && qstrcmp(VAZIV_DEFAULT_WEB_BASE, "https://api.twitter.com") == 0)
        return base("VAZIV_WEB_BASE", "https://x.com");
    return base("VAZIV_WEB_BASE", versionBase(VAZIV_DEFAULT_WEB_BASE));
}
QString clientId()
{
    return value("VAZIV_CLIENT_ID", VAZIV_DEFAULT_CLIENT_ID).trimmed();
}
QString clientSecret()
{
    QString stored;
    if (qEnvironmentVariable("VAZIV_CLIENT_SECRET").isEmpty())
        stored = SettingsFile::read().value(SettingsFile::ClientSecret);
    if (stored.isEmpty())
        return value("VAZIV_CLIENT_SECRET", VAZIV_DEFAULT_CLIENT_SECRET);
    QString reason;
    const std::optional<QString> secret = SettingsFile::unsealSecret(stored, &reason);
    if (!secret) {
        qCWarning(lcConfig).noquote()
            << "The client secret of" << SettingsFile::path() << "cannot be unsealed:" << reason;
        return {};
    }
    return *secret;
}
quint16 redirectPort()
{
    bool ok = false;
    const uint port = value("VAZIV_REDIRECT_PORT", VAZIV_DEFAULT_REDIRECT_PORT).toUInt(&ok);
    return ok && port > 0 && port <= 65535 ? quint16(port) : quint16(8472);
}
bool oauth2Login()
{
    return apiVersion() == 2 && !clientId().isEmpty();
}
QString makerUrl()
{
    return value("VAZIV_MAKER_URL", VAZIV_DEFAULT_MAKER_URL);
}
QString makerSite()
{
    return value("VAZIV_MAKER_SITE", VAZIV_DEFAULT_MAKER_SITE);
}
QString globalShortcut()
{
    return value("VAZIV_GLOBAL_SHORTCUT", VAZIV_DEFAULT_GLOBAL_SHORTCUT);
}
bool linkCards()
{
    const QString v = value("VAZIV_LINK_CARDS", "on").trimmed().toLower();
    if (v == u"on")
        return true;
    if (v == u"off")
        return false;
    // Named once for each value, however often the setting is read.
    static QString named;
    if (named != v) {
        named = v;
        std::fprintf(stderr, "vaziv: VAZIV_LINK_CARDS \"%s\" is neither on nor off; using on\n",
                     v.toLocal8Bit().constData());
    }
    return true;
}

} // namespace Vaziv::Config
