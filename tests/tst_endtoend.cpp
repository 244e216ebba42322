// The whole out-of-band flow through the client's own operations, against the local service on loopback.
#include "LocalServiceFixture.h"
#include "ShellOpen.h"
#include "TestSupport.h"
#include "TwitterLib.h"

#include <QtTest>

using TestSupport::ConsumerKey;
using TestSupport::ConsumerSecret;

// Each slot runs against a fresh loopback service set up in init, and shell opens are captured
// rather than acted on, so the authorization page can be read back by the test.
class tst_EndToEnd : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void pinFlowAndPost();
    void wrongPin();

private:
    /// Request token and authorization page; returns the PIN the page showed.
    QString requestTokenAndPin(TwitterCli &cli);

    // Started anew in init for each test and released in cleanup; the tests read its screen name
    // and spy on its statusPosted signal.
    std::unique_ptr<LocalService> service;
    // Addresses the client asked the shell to open, gathered by the handler set in init;
    // requestTokenAndPin expects exactly one.
    QStringList opened;
};

void tst_EndToEnd::init()
{
    QString error;
    service = TestSupport::startLocalService(&error);
    QVERIFY2(service, qPrintable(error));
    opened.clear();
    // The authorization page goes to this list instead of a browser; cleanup removes the handler
    // again.
    Vaziv::setShellOpenHandler([this](const QString &address) { opened << address; });
}

void tst_EndToEnd::cleanup()
{
    Vaziv::setShellOpenHandler({});
    service.reset();
}

// Returns an empty string on any failure: no reqDone within 5 s, a status other than 200, no
// request token, or not exactly one opened address. Callers check that the result is not empty.
QString tst_EndToEnd::requestTokenAndPin(TwitterCli &cli)
{
    QSignalSpy done(&cli, &TwitterCli::reqDone);
    cli.RequestToken();
    if (!done.wait(5000) || cli.LastHttpStatus != 200 || cli.OAuthToken.isEmpty())
        return {};
    cli.RequestPIN();
    return opened.size() == 1 ? TestSupport::fetchAuthorizationPin(opened.first()) : QString();
}

void tst_EndToEnd::pinFlowAndPost()
{
    TwitterCli cli(ConsumerKey, ConsumerSecret);
    cli.RefURL = QStringLiteral("https://maker.example.org");
    QSignalSpy done(&cli, &TwitterCli::reqDone);
    const QString pin = requestTokenAndPin(cli);
    QVERIFY(!pin.isEmpty());
    // Only the request token is held until the PIN is traded in.
    QVERIFY(cli.AccessToken.isEmpty());

    done.clear();
    cli.AccessPIN = pin;
    cli.RequestAccess();
    QVERIFY(done.wait(5000));
    QCOMPARE(done.size(), 1);
    QCOMPARE(cli.LastHttpStatus, 200);
    QVERIFY(!cli.AccessToken.isEmpty() && !cli.AccessTokenSecret.isEmpty());
    // A successful access exchange replaces the request token with the access token.
    QCOMPARE(cli.OAuthToken, cli.AccessToken);
    QCOMPARE(cli.AccessScreenName, service->screenName() + QStringLiteral("\r\n"));

    QSignalSpy posted(service.get(), &LocalService::statusPosted);
    done.clear();
    // Mixes non-ASCII, a code point outside the basic plane and characters that form encoding must
    // escape; the service must receive it unchanged.
    const QString text = QString::fromUcs4(U"a b \u00e9\u20ac \U0001F600 100% (*) +&=");
    cli.SendTwit(text);
    QVERIFY(done.wait(5000));
    QCOMPARE(done.size(), 1);
    QCOMPARE(cli.LastHttpStatus, 200);
    QCOMPARE(posted.size(), 1);
    QCOMPARE(posted.first().at(1).toString(), text);
    QVERIFY(cli.resultText().contains(QStringLiteral("<status>")));
    QVERIFY(!cli.HTTPClient);
}

void tst_EndToEnd::wrongPin()
{
    TwitterCli cli(ConsumerKey, ConsumerSecret);
    QSignalSpy done(&cli, &TwitterCli::reqDone);
    const QString pin = requestTokenAndPin(cli);
    QVERIFY(!pin.isEmpty());
    done.clear();
    const QString requestToken = cli.OAuthToken;
    // Any PIN but the one shown: "1", or "2" when the page showed "1".
    cli.AccessPIN = pin == QStringLiteral("1") ? QStringLiteral("2") : QStringLiteral("1");
    cli.RequestAccess();
    QVERIFY(done.wait(5000));
    QCOMPARE(done.size(), 1);
    QCOMPARE(cli.LastHttpStatus, 401);
    QVERIFY(!cli.ResultStrings.isEmpty());
    QVERIFY(cli.AccessToken.isEmpty());
    // A refused PIN leaves the request token in place.
    QCOMPARE(cli.OAuthToken, requestToken);
}

QTEST_GUILESS_MAIN(tst_EndToEnd)
#include "tst_endtoend.moc"
