#pragma once

#include <QString>

// Where the per-user folders lie, by the freedesktop.org XDG base directory rules.
namespace Vaziv {

/// The user's configuration folder: $XDG_CONFIG_HOME when it holds an absolute path, otherwise ".config" in
/// the home folder ($HOME, or the account's home when $HOME is unset or relative). Given without a trailing
/// separator, so the root folder itself reads as the empty text; empty as well when no home can be found.
QString userConfigHome();

/// The user's data folder: $XDG_DATA_HOME when it holds an absolute path, otherwise ".local/share" in the
/// home folder, by the same rules as userConfigHome().
QString userDataHome();

/// The user's state folder, for what the program keeps between runs that is neither a setting nor data the
/// user would carry to another machine (texts not yet posted): $XDG_STATE_HOME when it holds an absolute
/// path, otherwise ".local/state" in the home folder, by the same rules as userConfigHome().
QString userStateHome();

/// Vaziv's own folders, where its settings, logins and accounts (config), its key file (data) and its
/// unsent texts (state) are kept: $VAZIV_CONFIG_DIR, $VAZIV_DATA_DIR and $VAZIV_STATE_DIR when they hold an
/// absolute path, so that one run can keep its files apart without moving the desktop's own folders (and
/// with them its look); otherwise "Vaziv" in userConfigHome(), userDataHome() and userStateHome(). Given
/// without a trailing separator; empty when no home can be found.
QString vazivConfigFolder();
QString vazivDataFolder();
QString vazivStateFolder();

} // namespace Vaziv
