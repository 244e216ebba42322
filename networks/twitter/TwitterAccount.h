#pragma once

#include "Account.h"
#include "ImagePreparation.h"
#include "MediaUpload.h"
#include "TwitterLib.h"

#include <QHash>
#include <QPointer>

namespace Vaziv::Posting {

/// The service's login as an account: posts through the window's TwitterCli with SendTwit, and reads
/// the outcome from the client's completion. The client stays the window's; it may be renewed, and
/// setClient() then follows it (a post in flight on the old one ends without a finished()).
///
/// A post's images go first, each uploaded and described through the media interface, and the post then
/// carries their ids. What the service has taken of an image (its id while it is good, the description it
/// holds) is remembered for the login, so that the same post sent again uploads nothing twice. A still
/// image over the service's 5 MB is first made smaller, off the window's thread, from the image as given.
class TwitterAccount final : public Account
{
    Q_OBJECT
public:
    explicit TwitterAccount(TwitterCli *client = nullptr, QObject *parent = nullptr);

    void setClient(TwitterCli *client);
    TwitterCli *client() const { return cli; }

    QString id() const override { return QStringLiteral("twitter"); }
    QString displayName() const override { return QStringLiteral("Twitter"); }
    /// Sends the post with SendTwit, after its images.
    void post(const Post &post) override;
    void abort() override;
    bool busy() const override { return posting; }
    QUrl origin() const override;

    /// The outcome of the client's last request as a post's result: Sent when it succeeded, Refused when
    /// the service answered with a status, otherwise MayHavePosted when any byte of the request was
    /// written, else NotSent.
    static Result resultOf(const TwitterCli &client);

    /// What the service has been sent of an image with these bytes under the current login.
    Vaziv::Media::UploadItem uploadOf(const QByteArray &bytes) const;

Q_SIGNALS:
    /// Before each request for an image: which one (from 0) and what the request is.
    void step(int image, const QString &what);

private:
    void requestDone(TwitterCli *sender);
    void prepareNext();
    void prepared(int ticket, const Vaziv::Media::Preparation &result);
    void uploadsDone(bool ok);
    QByteArray uploadKey(const QByteArray &bytes) const;

    QPointer<TwitterCli> cli;
    bool posting = false;
    QString pendingText;
    QList<Image> pendingImages;
    qsizetype nextImage = 0;
    Vaziv::Media::ImagePreparer *preparer = nullptr;
    int preparation = 0; // the ticket of the version being made
    Vaziv::Media::MediaUploader *uploader = nullptr;
    QHash<QByteArray, Vaziv::Media::UploadItem> uploads; // by login and image
};

} // namespace Vaziv::Posting
