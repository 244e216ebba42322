// The two token-reply readers, which read by position, not by name.
#include "TwitterLib.h"

#include <QtTest>

class tst_TokenParsers : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void requestToken_data();
    void requestToken();
    void accessData_data();
    void accessData();
};

// Each row gives the raw reply, the LastHttpStatus expected afterwards (it is preset to 200, so
// 200 means left alone and 0 means refused), and the token and secret expected.
void tst_TokenParsers::requestToken_data()
{
    QTest::addColumn<QString>("raw");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("secret");
    QTest::newRow("expected-crlf") << "oauth_token=T1&oauth_token_secret=S1&oauth_callback_confirmed=true\r\n"
                                   << 200 << "T1"
                                   << "S1";
    // A reply whose third value is "false" is refused: the status becomes 0 and neither token nor
    // secret is set.
    QTest::newRow("false") << "oauth_token=T1&oauth_token_secret=S1&oauth_callback_confirmed=false\r\n"
                           << 0 << ""
                           << "";
    // Values are taken by position, not by name: with the first two names swapped the token comes
    // out empty and the secret holds "T1", while the status stays 200.
    QTest::newRow("swapped") << "oauth_token_secret=S1&oauth_token=T1&oauth_callback_confirmed=true\r\n"
                             << 200 << ""
                             << "T1";
    // Only the first line is read; the "more=1" line after it changes nothing.
    QTest::newRow("several-lines")
        << "oauth_token=T1&oauth_token_secret=S1&oauth_callback_confirmed=true\r\nmore=1\r\n"
        << 200 << "T1"
        << "S1";
    // An empty reply is refused like a false confirmation.
    QTest::newRow("empty") << "" << 0 << ""
                           << "";
    // Percent escapes are kept exactly as sent, never decoded.
    QTest::newRow("percent-kept")
        << "oauth_token=T%2B1&oauth_token_secret=S%3D&oauth_callback_confirmed=true\r\n"
        << 200 << "T%2B1"
        << "S%3D";
}

// The reply must come out unchanged, and AccessToken, preset to "untouched", must not be written
// by this reader.
void tst_TokenParsers::requestToken()
{
    QFETCH(QString, raw);
    QFETCH(int, status);
    QFETCH(QString, token);
    QFETCH(QString, secret);
    // The two constructor strings are placeholders; no request is made, only the parser runs on
    // the given text.
    TwitterCli cli(QStringLiteral("k"), QStringLiteral("s"));
    cli.LastHttpStatus = 200;
    cli.AccessToken = QStringLiteral("untouched");
    const QString copy = raw;
    cli.ParseTokenandTokenSecret(raw);
    QCOMPARE(raw, copy);
    QCOMPARE(cli.LastHttpStatus, status);
    QCOMPARE(cli.OAuthToken, token);
    QCOMPARE(cli.OAuthTokenSecret, secret);
    QCOMPARE(cli.AccessToken, QStringLiteral("untouched"));
}

void tst_TokenParsers::accessData_data()
{
    QTest::addColumn<QString>("raw");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("fields"); // token, secret, user id, screen name
    // The screen name keeps the reply's trailing CRLF, because the last value runs to the end of
    // the text.
    QTest::newRow("expected") << "oauth_token=A1&oauth_token_secret=B1&user_id=42&screen_name=joe\r\n"
                              << 200 << QStringList{"A1", "B1", "42", "joe\r\n"};
    // Without a screen name the values shift: the user id comes out empty and the screen name
    // takes "42" with its line end.
    QTest::newRow("no-screen-name") << "oauth_token=A1&oauth_token_secret=B1&user_id=42\r\n"
                                    << 200 << QStringList{"A1", "B1", "", "42\r\n"};
    // A reply without user_id is refused whole: the status becomes 0 and none of the four fields
    // is set.
    QTest::newRow("no-user-id") << "oauth_token=A1&oauth_token_secret=B1&screen_name=joe\r\n"
                                << 0 << QStringList{"", "", "", ""};
    // Following lines are not split off; they stay in the screen name after its CRLF.
    QTest::newRow("several-lines")
        << "oauth_token=A1&oauth_token_secret=B1&user_id=42&screen_name=joe\r\nx=y\r\n"
        << 200 << QStringList{"A1", "B1", "42", "joe\r\nx=y\r\n"};
    QTest::newRow("empty") << "" << 0 << QStringList{"", "", "", ""};
    // Past the gate, but no login: nothing is taken.
    QTest::newRow("empty-token") << "oauth_token=&oauth_token_secret=B1&user_id=42&screen_name=joe\r\n"
                                 << 0 << QStringList{"", "", "", ""};
    // An empty secret is refused like an empty token.
    QTest::newRow("empty-secret") << "oauth_token=A1&oauth_token_secret=&user_id=42&screen_name=joe\r\n"
                                  << 0 << QStringList{"", "", "", ""};
    // With no secret field, nothing is taken even though a token is present.
    QTest::newRow("no-secret-field") << "oauth_token=A1&user_id=42&screen_name=joe\r\n"
                                     << 0 << QStringList{"", "", "", ""};
    QTest::newRow("user-id-only") << "user_id=42\r\n" << 0 << QStringList{"", "", "", ""};
    // As with the request token, percent escapes stay as sent in all four fields.
    QTest::newRow("percent-kept")
        << "oauth_token=A%2D&oauth_token_secret=B%2B&user_id=4&screen_name=j%20o\r\n"
        << 200 << QStringList{"A%2D", "B%2B", "4", "j%20o\r\n"};
}

// OAuthToken is preset to "rt" so the test can tell what happens to it: on success both OAuth
// fields are replaced by the access pair, on refusal the token keeps "rt".
void tst_TokenParsers::accessData()
{
    QFETCH(QString, raw);
    QFETCH(int, status);
    QFETCH(QStringList, fields);
    TwitterCli cli(QStringLiteral("k"), QStringLiteral("s"));
    cli.LastHttpStatus = 200;
    cli.OAuthToken = QStringLiteral("rt");
    cli.ParseAccessData(raw);
    QCOMPARE(cli.LastHttpStatus, status);
    QCOMPARE((QStringList{cli.AccessToken, cli.AccessTokenSecret, cli.AccessUserID, cli.AccessScreenName}),
             fields);
    if (status == 200) {
        QCOMPARE(cli.OAuthToken, cli.AccessToken);
        QCOMPARE(cli.OAuthTokenSecret, cli.AccessTokenSecret);
    } else {
        QCOMPARE(cli.OAuthToken, QStringLiteral("rt"));
    }
}

QTEST_GUILESS_MAIN(tst_TokenParsers)
#include "tst_tokenparsers.moc"
