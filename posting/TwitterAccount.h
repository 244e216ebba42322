#pragma once

#include "Account.h"
#include "TwitterLib.h"

#include <QPointer>

namespace Vaziv::Posting {

/// The service's login as an account: posts through the window's TwitterCli with SendTwit, and reads
/// the outcome from the client's completion. The client stays the window's; it may be renewed, and
/// setClient() then follows it (a post in flight on the old one ends without a finished()).
class TwitterAccount final : public Account
{
    Q_OBJECT
public:
    explicit TwitterAccount(TwitterCli *client = nullptr, QObject *parent = nullptr);

    void setClient(TwitterCli *client);
    TwitterCli *client() const { return cli; }

    QString id() const override { return QStringLiteral("twitter"); }
    QString displayName() const override { return QStringLiteral("Twitter"); }
    /// Sends the post's text with SendTwit; images are not sent by this account.
    void post(const Post &post) override;
    void abort() override;
    bool busy() const override { return posting; }
    QUrl origin() const override;

    /// The outcome of the client's last request as a post's result: Sent when it succeeded, Refused when
    /// the service answered with a status, otherwise MayHavePosted when any byte of the request was
    /// written, else NotSent.
    static Result resultOf(const TwitterCli &client);

private:
    void requestDone(TwitterCli *sender);

    QPointer<TwitterCli> cli;
    bool posting = false;
};

} // namespace Vaziv::Posting
