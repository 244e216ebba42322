// The program itself with an OAuth 2.0 Client ID, run as `vaziv --send` without a bar against the local
// service: a stored OAuth 1.0a login moves at the first post without a browser, later posts use the kept
// pair, an access token the service has ended is renewed once after its 401, and one about to end is
// renewed before the post.
#include "BarProcess.h"
#include "LocalOAuth2.h"
#include "TokenStore.h"

#include <QSignalSpy>
#include <QTest>

using namespace TestSupport;
using namespace Qt::StringLiterals;

class tst_OAuth2Send : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void moveThenRenew()
    {
        BarFixture fixture;
        QVERIFY2(fixture.error().isEmpty(), qPrintable(fixture.error()));
        LocalService &service = fixture.service();
        const QString clientId = u"TestClientId0123456789"_s;
        service.oauth2().setClient(clientId, {});
        const QProcessEnvironment env = programEnvironment(
            {u"VAZIV_API_VERSION=2"_s, u"VAZIV_CLIENT_ID="_s + clientId, u"VAZIV_REDIRECT_PORT=1"_s});
        QSignalSpy posted(&service, &LocalService::statusPosted);
        QSignalSpy bearer(&service.oauth2(), &LocalOAuth2::bearerAccepted);
        QSignalSpy issued(&service.oauth2(), &LocalOAuth2::tokenIssued);
        const auto send = [&](const QString &text) {
            const Run run = runProgram({u"--send"_s, text}, {}, env);
            return run.finished && run.exitCode == 0
                       ? QByteArray()
                       : run.err + "(exit " + QByteArray::number(run.exitCode) + ")";
        };

        // The first post moves the stored login: one exchange, no browser, and the post carries the token.
        QByteArray failure = send(u"first"_s);
        QVERIFY2(failure.isEmpty(), failure.constData());
        QCOMPARE(posted.size(), 1);
        QCOMPARE(issued.size(), 1);
        QCOMPARE(issued.first().at(0).toString(), u"token-exchange"_s);
        QVERIFY(bearer.size() >= 1);
        QVERIFY(Vaziv::OAuth2::TokenStore().read());

        // The pair is kept: the next post exchanges nothing.
        failure = send(u"second"_s);
        QVERIFY2(failure.isEmpty(), failure.constData());
        QCOMPARE(posted.size(), 2);
        QCOMPARE(issued.size(), 1);

        // The service's clock has passed the token's end: the post is refused with 401, renewed once, sent.
        service.oauth2().setAccessTokenSeconds(60);
        service.setClockOffset(3 * 3600);
        failure = send(u"third"_s);
        QVERIFY2(failure.isEmpty(), failure.constData());
        QCOMPARE(posted.size(), 3);
        QCOMPARE(issued.size(), 2);
        QCOMPARE(issued.last().at(0).toString(), u"refresh_token"_s);

        // A token that ends within the margin is renewed before the post, which goes once.
        service.setClockOffset(0);
        bearer.clear();
        failure = send(u"fourth"_s);
        QVERIFY2(failure.isEmpty(), failure.constData());
        QCOMPARE(posted.size(), 4);
        QCOMPARE(issued.size(), 3);
        QCOMPARE(bearer.size(), 1);
    }
};

QTEST_MAIN(tst_OAuth2Send)
#include "tst_oauth2send.moc"
