#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QSize>
#include <QString>

namespace Vaziv::Posting {

/// How one post ended for one account. What may follow depends on it: a text that was certainly never
/// seen can be sent again, one that may have been posted must not be repeated where the network cannot
/// tell a repeat from a new post.
enum class Outcome {
    Sent,          ///< the network confirmed the post
    Refused,       ///< the network answered and did not take it: httpStatus and reason say how
    NotSent,       ///< certainly never seen: no connection, name or TLS or proxy failure, or stopped
                   ///< before the first byte of the request was written
    MayHavePosted, ///< the request, or a part of it, went out and no answer that can be read came back
};

/// A picture to go with a post, prepared for sending (re-encoded, its metadata stripped).
struct Image
{
    QByteArray bytes;
    QByteArray mimeType; ///< "image/png", "image/jpeg", "image/gif" or "image/webp"
    QString altText;
    QSize size;
    bool animated = false;
};

/// A link's card for the networks whose clients make it themselves (Bluesky): the page's address as typed,
/// what its head says, and its picture prepared for sending (no bytes when it has none).
struct LinkCard
{
    QString uri;
    QString title;
    QString description;
    Image thumb;

    bool isNull() const { return uri.isEmpty(); }
};

/// One post, as the user wrote it, for every account it goes to.
struct Post
{
    QString text;
    QList<Image> images;
    /// A stable id chosen when the post is first sent (the outbox entry's); a network that knows
    /// idempotency keys or record keys derives its own from it, so that a resend is no second post.
    QString key;
    /// The card of the text's first link, made before the post went; a network with its own cards or with
    /// pictures in the post leaves it out. Last, so that a post built from its text, pictures and key alone
    /// has none.
    LinkCard card{};
};

/// One post's end for one account.
struct Result
{
    QString account; ///< the account's id(), "twitter" for the service's login
    Outcome outcome = Outcome::NotSent;
    int httpStatus = 0; ///< the status of the reply, when one was read
    QString reason;     ///< why it was not sent, readable, for the tool tip; empty on Sent
    QString remoteId;   ///< the created post's id, when the reply names it
};

} // namespace Vaziv::Posting

Q_DECLARE_METATYPE(Vaziv::Posting::Post)
Q_DECLARE_METATYPE(Vaziv::Posting::Result)
Q_DECLARE_METATYPE(Vaziv::Posting::LinkCard)
