/*
 * Reads each setting from its environment variable, falls back to the build's default when that
 * variable is unset or empty, and strips trailing slashes from the two base addresses.
 */
#include "Config.h"

#include "ConfigDefaults.h"

namespace Vaziv::Config {
namespace {

QString value(const char *name, const char *builtIn)
{
    QString v = qEnvironmentVariable(name);
    // A variable set to an empty string counts as unset, so it never blanks out the built-in
    // value.
    if (v.isEmpty())
        v = QString::fromUtf8(builtIn);
    return v;
}

QString base(const char *name, const char *builtIn)
{
    QString v = value(name, builtIn);
    // Removes every trailing slash, not just one: "host:8080//" becomes "host:8080", and a value
    // made only of slashes becomes empty.
    while (v.endsWith(u'/'))
        v.chop(1);
    return v;
}

} // namespace

QString consumerKey()
{
    return value("VAZIV_CONSUMER_KEY", VAZIV_DEFAULT_CONSUMER_KEY);
}
QString consumerSecret()
{
    return value("VAZIV_CONSUMER_SECRET", VAZIV_DEFAULT_CONSUMER_SECRET);
}
QString apiBase()
{
    return base("VAZIV_API_BASE", VAZIV_DEFAULT_API_BASE);
}
QString webBase()
{
    return base("VAZIV_WEB_BASE", VAZIV_DEFAULT_WEB_BASE);
}
QString makerUrl()
{
    return value("VAZIV_MAKER_URL", VAZIV_DEFAULT_MAKER_URL);
}
QString makerSite()
{
    return value("VAZIV_MAKER_SITE", VAZIV_DEFAULT_MAKER_SITE);
}

} // namespace Vaziv::Config
