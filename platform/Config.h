#pragma once

#include <QString>

// The program's configuration: each value is the environment variable of the same name when it is set
// and non-empty, otherwise the default the build was configured with.
namespace Vaziv::Config {

/// The application's consumer key, VAZIV_CONSUMER_KEY (empty unless configured).
QString consumerKey();
/// The application's consumer secret, VAZIV_CONSUMER_SECRET (empty unless configured).
QString consumerSecret();
/// Scheme, host and optional port of the three service endpoints, VAZIV_API_BASE, without a final "/".
QString apiBase();
/// Scheme, host and optional port of the authorization page, VAZIV_WEB_BASE, without a final "/".
QString webBase();
/// The maker's web address, VAZIV_MAKER_URL.
QString makerUrl();
/// The maker's site name, VAZIV_MAKER_SITE.
QString makerSite();

} // namespace Vaziv::Config
