/*
 * Fills a missing consumer secret from the configuration when the client has a consumer key; true
 * only when a secret is then present.
 */
#include "ConsumerKeys.h"

#include "Config.h"
#include "TwitterLib.h"

bool ProvideConsumerKeys(TwitterCli *client)
{
    if (!client || client->ConsumerKey.isEmpty())
        return false;
    if (client->ConsumerSecret.isEmpty())
        client->ConsumerSecret = Vaziv::Config::consumerSecret();
    return !client->ConsumerSecret.isEmpty();
}
