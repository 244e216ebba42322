#pragma once

#include "Network.h"

#include <QList>
#include <QString>

// The one list of the networks this version knows. A network is a folder of networks/ with its kind
// (a Network) and one line in NetworkRegistry.cpp.
namespace Vaziv::Networks {

/// Every network, the service's first.
const QList<const Network *> &allNetworks();
/// The network whose rows carry `kind`; none for a kind this version does not know.
const Network *networkOf(const QString &kind);

} // namespace Vaziv::Networks
