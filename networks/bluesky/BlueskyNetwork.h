#pragma once

#include "Network.h"

namespace Vaziv::Bluesky {

/// Bluesky's kind: its rows ("server", "did", "handle", the record keys, the sealed session), its count,
/// and its accounts, whose renewed session, record keys and ended login go back into their row.
const Vaziv::Networks::Network &network();

} // namespace Vaziv::Bluesky
