#pragma once

#include "Post.h"

#include <QObject>
#include <QString>
#include <QUrl>

namespace Vaziv::Posting {

/// One account on one network behind the posting seam. A post goes to it with post() and ends in exactly
/// one finished(), from the event loop, except when the post cannot start at all: then finished() comes
/// before post() returns, as a request that cannot start completes at once. abort() ends a post in
/// flight without a finished(). A handler of finished() may post again; it must not destroy the account
/// (deleteLater() it).
class Account : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    /// Stable across runs: "twitter" for the service's login, a network's own form for the others.
    virtual QString id() const = 0;
    /// The account as the user knows it, for menus and tool tips.
    virtual QString displayName() const = 0;
    /// Sends `post`; a post still in flight is ended first without its finished().
    virtual void post(const Post &post) = 0;
    virtual void abort() = 0;
    /// Whether a post is in flight.
    virtual bool busy() const = 0;
    /// Where its posts go (scheme, host and port count), for a connection made while the post is typed;
    /// empty when that is not known yet.
    virtual QUrl origin() const { return {}; }

Q_SIGNALS:
    void finished(const Vaziv::Posting::Result &result);
};

} // namespace Vaziv::Posting
