#pragma once

class TwitterCli;

/// Gives `client` the configured consumer secret when it still lacks it. The settings file's secret is
/// unsealed only here, when a request needs it, since that may ask the Secret Service. False when the client
/// has no consumer key or no secret can be had.
bool ProvideConsumerKeys(TwitterCli *client);
