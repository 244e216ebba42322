#pragma once

#include "Network.h"

namespace Vaziv::Mastodon {

/// Mastodon's kind: its rows ("server", "maxCharacters", "charactersReservedPerUrl", the sealed "token"),
/// its count, and its accounts.
const Vaziv::Networks::Network &network();

} // namespace Vaziv::Mastodon
