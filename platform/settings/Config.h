#pragma once

#include <QString>

// The program's configuration: each value is the environment variable of the same name when it is set
// and non-empty; otherwise, for the consumer key and secret, the API version, the two bases and the global
// shortcut, the value of the settings file (SettingsFile.h) when it sets one; otherwise the default the
// build was configured with.
namespace Vaziv::Config {

/// The application's consumer key, VAZIV_CONSUMER_KEY (empty unless configured).
QString consumerKey();
/// The application's consumer secret, VAZIV_CONSUMER_SECRET (empty unless configured). From the settings file
/// it is unsealed here, which may ask the Secret Service; empty when it cannot be unsealed.
QString consumerSecret();
/// Whether a consumer secret is configured at any level, without unsealing it.
bool consumerSecretConfigured();
/// Whether consumerSecret() has to unseal the settings file's secret to give it.
bool consumerSecretSealed();
/// The service's interface, VAZIV_API_VERSION: 1, the classic one (the default), or 2, today's. An unknown
/// value is named in one line on stderr and the build's default is used.
int apiVersion();
/// Scheme, host and optional port of the three service endpoints, VAZIV_API_BASE, without a final "/".
/// Under version 2 a build that kept the classic default uses https://api.x.com.
QString apiBase();
/// Scheme, host and optional port of the authorization page, VAZIV_WEB_BASE, without a final "/"; its
/// default follows the version as apiBase()'s does, and is https://x.com for the OAuth 2.0 login.
QString webBase();
/// The application's OAuth 2.0 Client ID, VAZIV_CLIENT_ID (empty unless configured).
QString clientId();
/// The OAuth 2.0 Client Secret of a confidential application, VAZIV_CLIENT_SECRET; empty for a public one.
/// From the settings file it is unsealed here, as the consumer secret is.
QString clientSecret();
/// The port of the login's loopback callback on 127.0.0.1, VAZIV_REDIRECT_PORT (8472 unless configured, or
/// when the value is no port).
quint16 redirectPort();
/// Whether the service's login is OAuth 2.0: interface 2 with a Client ID. Otherwise the OAuth 1.0a PIN flow.
bool oauth2Login();
/// The maker's web address, VAZIV_MAKER_URL.
QString makerUrl();
/// The maker's site name, VAZIV_MAKER_SITE.
QString makerSite();
/// The key that brings the bar forward from any application, VAZIV_GLOBAL_SHORTCUT, in Qt's portable
/// form ("Ctrl+Alt+Shift+V"), or "none"; read by parseShortcutSetting() (KeyChord.h).
QString globalShortcut();
/// Whether a Bluesky post's link gets its card, VAZIV_LINK_CARDS: "on" (the default) or "off", which leaves
/// the linked page unfetched. An unknown value is named in one line on stderr and "on" is used.
bool linkCards();

} // namespace Vaziv::Config
