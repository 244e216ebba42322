#pragma once

#include "Network.h"

namespace Vaziv::Twitter {

/// The service's kind: its row is the window's own login, and its count follows its interface.
const Vaziv::Networks::Network &network();

} // namespace Vaziv::Twitter
