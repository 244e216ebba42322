/*
 * Classifies the reply to a posting request into a Posting outcome, reading the network's own
 * answer through the supplied OutcomeReaders. settledOutcome gives a Result where the outcome is
 * the same for every network, and nullopt where the caller must read the refusal itself.
 */
#include "PostOutcome.h"

using Vaziv::Posting::Outcome;
using Vaziv::Posting::Result;

namespace Vaziv::Networks {

// For example, no answer with requestWritten false gives NotSent, an answered 503 gives
// MayHavePosted, and an answered 422 gives Refused. success is true for a 200 whose body could not
// be read.
Outcome failedOutcome(const ApiReply &reply, bool success)
{
    // Once a byte of the request is out, the server may have acted on it.
    if (!reply.answered())
        return reply.requestWritten ? Outcome::MayHavePosted : Outcome::NotSent;
    // A server error or a gateway that gave up may come after the post was made.
    if (success || reply.status >= 500)
        return Outcome::MayHavePosted;
    return Outcome::Refused;
}

std::optional<Result> settledOutcome(const ApiReply &reply, const QString &host, const OutcomeReaders &read)
{
    Result result;
    result.httpStatus = reply.status;
    if (!reply.answered()) {
        result.outcome = failedOutcome(reply, false);
        result.reason = reply.requestWritten
                            ? QStringLiteral("No answer came from %1 (%2); the post may have been made.")
                                  .arg(host, reply.errorString)
                            : QStringLiteral("Cannot reach %1: %2.").arg(host, reply.errorString);
        return result;
    }
    if (reply.status == 200) {
        // A 200 whose created id cannot be read falls through to MayHavePosted rather than Sent.
        if (const std::optional<QString> id = read.createdId(reply.body)) {
            result.outcome = Outcome::Sent;
            result.remoteId = *id;
            return result;
        }
        result.outcome = failedOutcome(reply, true);
        result.reason =
            QStringLiteral("%1 took the post but its answer cannot be read; the post may have been "
                           "made (HTTP status 200).")
                .arg(host);
        return result;
    }
    // For an answered status other than 200, this holds only at 500 and above: a 502 gives
    // MayHavePosted, with the server's words added when it gave any.
    if (failedOutcome(reply, false) == Outcome::MayHavePosted) {
        const QString words = read.serverWords(reply.body);
        result.outcome = Outcome::MayHavePosted;
        result.reason = QStringLiteral("%1 failed%2; the post may have been made (HTTP status %3).")
                            .arg(host, words.isEmpty() ? QString() : QStringLiteral(": ") + words)
                            .arg(reply.status);
        return result;
    }
    // Any other answered status below 500, 201 and 4xx among them, is left to the caller.
    return std::nullopt;
}

} // namespace Vaziv::Networks
