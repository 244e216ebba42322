#include "PostOutcome.h"

#include <QtTest>

using Vaziv::Networks::ApiReply;
using Vaziv::Posting::Outcome;

// The one rule every network's post is read by: which replies stand for a post made, which may, which for
// none. A network's own refusals (the words of its error bodies) are tested with the network.
class tst_PostOutcome : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void rule_data();
    void rule();
};

namespace {

std::optional<QString> createdId(QByteArrayView body)
{
    if (!body.startsWith("id:"))
        return std::nullopt;
    return QString::fromLatin1(body.sliced(3));
}

QString serverWords(QByteArrayView body)
{
    return QString::fromLatin1(body);
}

} // namespace

void tst_PostOutcome::rule_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("cut");     // the reply did not arrive whole
    QTest::addColumn<bool>("written"); // a byte of the request went out
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("reason"); // what the reason holds, besides the host

    const int sent = int(Outcome::Sent), may = int(Outcome::MayHavePosted), none = int(Outcome::NotSent),
              refused = int(Outcome::Refused);
    QTest::newRow("unreachable") << 0 << true << false << QByteArray() << none << "Cannot reach";
    QTest::newRow("no-answer") << 0 << true << true << QByteArray() << may << "No answer came";
    QTest::newRow("cut-after-status") << 503 << true << true << QByteArray() << may << "No answer came";
    QTest::newRow("made") << 200 << false << true << QByteArray("id:7") << sent << QString();
    QTest::newRow("made-unreadable") << 200 << false << true << QByteArray("{}") << may << "cannot be read";
    // A server error or a gateway that gave up may come after the post was made: never a refusal.
    QTest::newRow("500") << 500 << false << true << QByteArray("oops") << may << "failed: oops";
    QTest::newRow("502") << 502 << false << true << QByteArray() << may << "(HTTP status 502)";
    QTest::newRow("503") << 503 << false << true << QByteArray("busy") << may << "may have been made";
    QTest::newRow("504") << 504 << false << true << QByteArray() << may << "may have been made";
    QTest::newRow("400") << 400 << false << true << QByteArray() << refused << QString();
    QTest::newRow("401") << 401 << false << true << QByteArray() << refused << QString();
    QTest::newRow("403") << 403 << false << true << QByteArray() << refused << QString();
    QTest::newRow("422") << 422 << false << true << QByteArray() << refused << QString();
    QTest::newRow("429") << 429 << false << true << QByteArray() << refused << QString();
    QTest::newRow("redirect") << 302 << false << true << QByteArray() << refused << QString();
}

void tst_PostOutcome::rule()
{
    QFETCH(int, status);
    QFETCH(bool, cut);
    QFETCH(bool, written);
    QFETCH(QByteArray, body);
    QFETCH(int, outcome);
    QFETCH(QString, reason);
    ApiReply reply;
    reply.status = status;
    reply.body = body;
    reply.requestWritten = written;
    if (cut) {
        reply.error = THttpCli::Error::ConnectionLost;
        reply.errorString = QStringLiteral("the connection was lost");
    }
    const std::optional<Vaziv::Posting::Result> settled =
        Vaziv::Networks::settledOutcome(reply, QStringLiteral("ex.social"), {createdId, serverWords});
    // Every refusal is left to the network's own words.
    QCOMPARE(settled ? int(settled->outcome) : int(Outcome::Refused), outcome);
    if (settled) {
        QCOMPARE(settled->httpStatus, status);
        QVERIFY2(settled->reason.contains(reason), qPrintable(settled->reason));
        QCOMPARE(settled->reason.isEmpty(), outcome == int(Outcome::Sent));
    }
    // The same rule for a network whose success is another status (the service's 201): only its reading
    // of a success differs.
    if (outcome != int(Outcome::Sent))
        QCOMPARE(int(Vaziv::Networks::failedOutcome(reply, status == 200)), outcome);
    QCOMPARE(Vaziv::Networks::failedOutcome(reply, true),
             cut ? Vaziv::Networks::failedOutcome(reply, false) : Outcome::MayHavePosted);
}

QTEST_GUILESS_MAIN(tst_PostOutcome)
#include "tst_postoutcome.moc"
