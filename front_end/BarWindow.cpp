/*
 * Joins the version from VazivVersion.h with the configured maker site.
 */
#include "BarWindow.h"

#include "Config.h"
#include "VazivVersion.h"

QString ApplicationTitle()
{
    return QStringLiteral("Vaziv ") + QLatin1StringView(Vaziv::Version) + QStringLiteral(" by ") +
           Vaziv::Config::makerSite();
}
