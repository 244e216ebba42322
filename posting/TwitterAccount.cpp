#include "TwitterAccount.h"

#include "TwitterLib.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace Vaziv::Posting {

namespace {

// The created post's id: "id_str" in the classic interface's reply, data.id in today's.
QString postId(const TwitterCli &client)
{
    const QJsonObject reply = QJsonDocument::fromJson(client.resultText().toUtf8()).object();
    const QJsonValue id = client.apiVersion() == 2
                              ? reply.value(QLatin1String("data")).toObject().value(QLatin1String("id"))
                              : reply.value(QLatin1String("id_str"));
    return id.toString();
}

} // namespace

TwitterAccount::TwitterAccount(TwitterCli *client, QObject *parent)
    : Account(parent)
{
    setClient(client);
}

void TwitterAccount::setClient(TwitterCli *client)
{
    if (cli == client)
        return;
    if (cli)
        disconnect(cli, nullptr, this, nullptr);
    posting = false;
    cli = client;
    if (cli)
        connect(cli, &TwitterCli::reqDone, this, &TwitterAccount::requestDone);
}

void TwitterAccount::post(const Post &post)
{
    if (!cli) {
        Result result;
        result.account = id();
        result.reason = QStringLiteral("not logged in");
        Q_EMIT finished(result);
        return;
    }
    // Set first: a request that cannot start completes inside SendTwit.
    posting = true;
    cli->SendTwit(post.text);
}

QUrl TwitterAccount::origin() const
{
    return cli ? QUrl(cli->URLTwit) : QUrl();
}

void TwitterAccount::abort()
{
    if (!posting)
        return;
    posting = false;
    if (cli)
        cli->abort();
}

Result TwitterAccount::resultOf(const TwitterCli &client)
{
    Result result;
    result.account = QStringLiteral("twitter");
    result.httpStatus = client.LastHttpStatus;
    if (client.succeeded()) {
        result.outcome = Outcome::Sent;
        result.remoteId = postId(client);
        return result;
    }
    result.reason = client.errorString();
    // A success status that could not be read as one may still stand for a post made.
    const bool answered =
        client.LastHttpStatus != 0 && (client.LastHttpStatus < 200 || client.LastHttpStatus > 299);
    if (answered)
        result.outcome = Outcome::Refused;
    else if (client.LastHttpStatus != 0 || client.requestWritten())
        result.outcome = Outcome::MayHavePosted;
    else
        result.outcome = Outcome::NotSent;
    return result;
}

void TwitterAccount::requestDone(TwitterCli *sender)
{
    if (!posting || sender != cli)
        return;
    posting = false;
    // A login begun on the same client ended the post without a completion of its own.
    if (sender->LastReq != trTwit)
        return;
    Q_EMIT finished(resultOf(*sender));
}

} // namespace Vaziv::Posting
