#pragma once

#include "ApiExchange.h"
#include "Post.h"

#include <QByteArrayView>
#include <QString>

#include <optional>

namespace Vaziv::Networks {

/// The network's readers of a reply's body: the created post's id, and the server's own words in an error.
struct OutcomeReaders
{
    std::optional<QString> (*createdId)(QByteArrayView body);
    QString (*serverWords)(QByteArrayView body);
};

/// The rule every network's post follows once its reply is no readable success: MayHavePosted when the
/// request went out and no usable answer came (no reply, a success whose body cannot be read, a server error
/// or a gateway that gave up), NotSent when no byte of it went out, Refused for any other answered status.
/// `success`: the reply's status is the one the network gives a post it made.
Vaziv::Posting::Outcome failedOutcome(const ApiReply &reply, bool success);

/// What a reply to the request that makes a post means, where every network reads it alike: Sent on 200
/// with the id its body names; MayHavePosted when the request went out and no usable answer came (no reply,
/// an unreadable 200, a server error or a gateway that gave up); NotSent when no byte of it went out.
/// nullopt for any other answered status: a refusal, which each network words from its own error body.
/// `host` names the server in the reason.
std::optional<Vaziv::Posting::Result> settledOutcome(const ApiReply &reply, const QString &host,
                                                     const OutcomeReaders &read);

} // namespace Vaziv::Networks
