#pragma once

#include "Post.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>

class THttpCli;

namespace Vaziv::Media {
class ImagePreparer;
struct Preparation;
} // namespace Vaziv::Media

namespace Vaziv::Bluesky {

/// Whether `address` is this machine or a private network's (loopback, RFC 1918, shared, link-local,
/// unique local, unspecified, and IPv4 among them written as IPv6): no public page may lead there.
bool isPrivateAddress(const QHostAddress &address);

/// Makes a link's card: fetches the page over the program's own exchange (its proxy rules, TLS verified),
/// reads its head (LinkCard.h), then fetches its image and prepares it as pictures are, to fit Bluesky's
/// blob limit. http and https only; at most MaxRedirects redirects, each checked again, and none from a
/// public address into this machine or a private network; everything within `deadline` milliseconds from
/// fetch(). A card without its image is still a card; a page that gives none says why, for a tool tip.
/// finished() comes once per fetch(), from the event loop; never after abort() or a newer fetch().
class LinkCardFetcher : public QObject
{
    Q_OBJECT
public:
    /// Why a link has no card; None when it has one.
    enum class Failure { None, NotFound, NotWebPage, TooSlow, TooLarge, PrivateNetwork, NoMetadata };
    Q_ENUM(Failure)

    static constexpr int MaxRedirects = 3;
    static constexpr int DefaultDeadline = 5000;

    explicit LinkCardFetcher(QObject *parent = nullptr);
    ~LinkCardFetcher() override;

    void fetch(const QString &link);
    void abort();
    bool busy() const { return stage != Stage::Idle; }
    /// The link of the fetch in flight or last made.
    QString link() const { return typed; }
    void setDeadline(int ms) { deadlineMs = ms; }
    /// Which addresses count as this machine's or a private network's; a test stands a loopback address in
    /// for a public one.
    std::function<bool(const QHostAddress &)> isPrivate = isPrivateAddress;

Q_SIGNALS:
    /// `card` is null when there is none; then `failure` and `why` (a sentence) say why.
    void finished(const Vaziv::Posting::LinkCard &card, Vaziv::Bluesky::LinkCardFetcher::Failure failure,
                  const QString &why);

private:
    enum class Stage { Idle, Page, Image, Preparing };

    void start(const QUrl &url);
    void looked(const QUrl &url, const QList<QHostAddress> &addresses, bool found);
    void request(const QUrl &url);
    void received();
    void settle();
    void ended(THttpCli *sender);
    void pageRead(const QByteArray &bytes, const QByteArray &contentType, bool overflow);
    void imageRead(const QByteArray &bytes);
    void prepared(int ticket, const Vaziv::Media::Preparation &result);
    void fail(Failure failure, const QString &why);
    void done();
    void timedOut();
    void release();
    int remaining() const;

    QPointer<THttpCli> http;
    Vaziv::Media::ImagePreparer *preparer = nullptr;
    QTimer deadline;
    QElapsedTimer clock;
    int deadlineMs = DefaultDeadline;
    Stage stage = Stage::Idle;
    QString typed;
    QUrl current;
    int redirects = 0;
    bool publicSeen = false;
    bool stopping = false;
    quint64 generation = 0;
    int lookupId = -1;
    Vaziv::Posting::LinkCard card;
};

} // namespace Vaziv::Bluesky
