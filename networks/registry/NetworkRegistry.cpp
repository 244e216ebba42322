/*
 * Holds every known network in one list built on first use, in a fixed order, and finds a network
 * by comparing each one's kind; an unknown kind gives null.
 */
#include "NetworkRegistry.h"

#include "BlueskyNetwork.h"
#include "MastodonNetwork.h"
#include "TwitterNetwork.h"

namespace Vaziv::Networks {

const QList<const Network *> &allNetworks()
{
    static const QList<const Network *> all{&Vaziv::Twitter::network(), &Vaziv::Mastodon::network(),
                                            &Vaziv::Bluesky::network()};
    return all;
}

const Network *networkOf(const QString &kind)
{
    for (const Network *network : allNetworks())
        if (network->kind() == kind)
            return network;
    return nullptr;
}

} // namespace Vaziv::Networks
