#pragma once

#include "Account.h"
#include "ApiExchange.h"
#include "BlueskyApi.h"

#include <QJsonObject>
#include <QUrl>

#include <functional>
#include <optional>
#include <utility>

namespace Vaziv::Media {
class ImagePreparer;
struct Preparation;
} // namespace Vaziv::Media

namespace Vaziv::Bluesky {

/// A session's sealed tokens: the access token and the refresh token.
using SealedSession = std::pair<QByteArray, QByteArray>;

/// Where a session is kept for every process of the program. A renewal takes its lock and reads the tokens
/// again, since another process may have renewed them meanwhile (and spent the refresh token this one
/// holds), and stores the new pair before it lets go.
struct SessionStore
{
    /// The tokens stored now, with the lock taken; nullopt with `why` when the lock or the tokens are not
    /// to be had.
    std::function<std::optional<SealedSession>(QString *why)> lockAndRead;
    /// Stores the new tokens when given, and lets go of the lock.
    std::function<void(const std::optional<SealedSession> &)> storeAndUnlock;
};

/// The store of the account `id` in the accounts file.
SessionStore accountsFileSession(const QString &id);

/// A Bluesky account behind the posting seam. A post is one com.atproto.repo.createRecord into
/// app.bsky.feed.post, after its mentions are resolved (com.atproto.identity.resolveHandle) and its images
/// uploaded (com.atproto.repo.uploadBlob, made to fit MaxImageBytes first). A post without pictures carries
/// its link's card (app.bsky.embed.external), the card's picture uploaded the same way; when that upload
/// fails the card goes without it.
///
/// The record key is a TID chosen here when a post's key is first seen, and kept with the record's time under
/// that key (records(), recordsChanged()), so that the same post sent again names the same record: before it
/// is made again, com.atproto.repo.getRecord shows whether it is there, and when the stored record is this
/// post (its text and pictures, see samePost()) it counts as sent; another post under the key is refused,
/// never overwritten.
///
/// The session's two tokens stay sealed until the first post. An expired access token is renewed once with
/// com.atproto.server.refreshSession (sessionChanged() hands out the new sealed pair); when the refresh token
/// has ended too, loginNeeded() asks for the app password again. With a SessionStore, the renewal goes
/// through it. finished() comes once per post(), always
/// from the event loop; never after abort().
class BlueskyAccount final : public Vaziv::Posting::Account
{
    Q_OBJECT
public:
    BlueskyAccount(const QUrl &server, const QString &did, const QString &handle,
                   const QByteArray &sealedAccess, const QByteArray &sealedRefresh,
                   const QJsonObject &records, QObject *parent = nullptr);
    ~BlueskyAccount() override;

    QString id() const override { return accountId(did); }
    QString displayName() const override { return QStringLiteral("@") + handle; }
    void post(const Vaziv::Posting::Post &post) override;
    void abort() override;
    bool busy() const override { return state != State::Idle; }
    /// The account's own server (its PDS), where every request of a post goes.
    QUrl origin() const override { return base; }

    QUrl server() const { return base; }
    QByteArray sealedAccess() const { return sealedAccessJwt; }
    QByteArray sealedRefresh() const { return sealedRefreshJwt; }
    /// The record keys and times chosen for posts' keys: {"KEY": {"rkey": "...", "createdAt": "..."}}.
    QJsonObject records() const { return known; }
    void setSessionStore(SessionStore sessions) { store = std::move(sessions); }
    void setTimeouts(int idleMs, int deadlineMs) { exchange.setTimeouts(idleMs, deadlineMs); }

    /// How many record keys are kept: more than a row of posts that never went out.
    static constexpr int KeptRecords = 64;

Q_SIGNALS:
    void sessionChanged(const QByteArray &sealedAccess, const QByteArray &sealedRefresh);
    void recordsChanged(const QJsonObject &records);
    /// The session has ended for good: the app password is needed for a new one.
    void loginNeeded();

private:
    enum class State { Idle, Opening, Resolving, Preparing, Uploading, Creating, Checking, Refreshing };

    void open();
    /// Opens the sealed tokens, then goes on with `then`.
    void openTokens(void (BlueskyAccount::*then)());
    void retryAfterSession();
    void releaseStore(const std::optional<SealedSession> &tokens);
    void resolveNext();
    void prepareNext();
    void prepared(int ticket, const Vaziv::Media::Preparation &result);
    void uploadNext();
    void create();
    void check(bool beforeCreate);
    void refresh();
    void replied(const Vaziv::Networks::ApiReply &reply);
    void resolved(const Vaziv::Networks::ApiReply &reply);
    void uploaded(const Vaziv::Networks::ApiReply &reply);
    void created(const Vaziv::Networks::ApiReply &reply);
    void checked(const Vaziv::Networks::ApiReply &reply);
    void refreshed(const Vaziv::Networks::ApiReply &reply);
    /// Whether `reply` says the access token has expired; then the step is tried again after a refresh.
    bool expired(const Vaziv::Networks::ApiReply &reply, State retry);
    /// Picks the post's record key and time: those kept for its key (true), or new ones.
    bool chooseRecord();
    QJsonObject record() const;
    void get(const QUrl &url, bool authorized);
    void postJson(const QString &method, const QByteArray &body, const QString &contentType,
                  bool withRefresh);
    void finish(Vaziv::Posting::Result result);

    Vaziv::Networks::ApiExchange exchange;
    Vaziv::Media::ImagePreparer *preparer = nullptr;
    QUrl base;
    QString did;
    QString handle;
    QByteArray sealedAccessJwt;
    QByteArray sealedRefreshJwt;
    QString accessJwt;
    QString refreshJwt;
    QJsonObject known;

    // The post in flight.
    Vaziv::Posting::Post current;
    QString rkey;
    QString createdAt;
    QList<Facet> facets;
    int nextFacet = 0;
    int mentionsAsked = 0;
    QList<Vaziv::Posting::Image> images;
    QList<EmbeddedImage> embedded;
    Vaziv::Posting::LinkCard card;
    QJsonObject cardThumb;
    bool thumbTried = false;
    bool uploadingThumb = false;
    int nextImage = 0;
    bool refreshedOnce = false;
    bool adoptedOnce = false;
    SessionStore store;
    bool storeLocked = false;
    bool checkingBeforeCreate = false;
    Vaziv::Posting::Result afterCreate;
    State retryAfterRefresh = State::Idle;
    State state = State::Idle;
    quint64 generation = 0;
};

/// What a createRecord reply means when it is not about the session: Sent on 200 with the record's address;
/// MayHavePosted when the request went out and no usable answer came; NotSent when no byte went out; Refused
/// with the server's words, the time a rate limit ends, or what to do about a refused login.
Vaziv::Posting::Result postOutcome(const Vaziv::Networks::ApiReply &reply, const QString &host);

} // namespace Vaziv::Bluesky
