// Signing: the percent-encoder, and signatures checked against Qt's independent QOAuth1Signature.
#include "TwitterLib.h"

#include <QOAuth1Signature>
#include <QtTest>

// Holds the signing tests. Each slot is run by QtTest, and each `_data` slot fills the table that
// its namesake reads through QFETCH.
class tst_Signing : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void percentEncode_data();
    void percentEncode();
    void nonceAndTimestamp();
    void baseString_data();
    void baseString();
    void againstReference_data();
    void againstReference();
    void publishedExample();
    void keyFollowsSecrets();
};

// The rows cover the unreserved set left as it is, and every other character written as the %XX
// bytes of its UTF-8 form. A lone surrogate half comes out as the three bytes EF BF BD of U+FFFD,
// the replacement character.
void tst_Signing::percentEncode_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("encoded");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("unreserved") << QStringLiteral("AZaz09-._~") << QStringLiteral("AZaz09-._~");
    QTest::newRow("space") << QStringLiteral("a b") << QStringLiteral("a%20b");
    QTest::newRow("sub-delims") << QStringLiteral("!*'()") << QStringLiteral("%21%2A%27%28%29");
    QTest::newRow("plus-amp-equals") << QStringLiteral("+&=") << QStringLiteral("%2B%26%3D");
    QTest::newRow("percent") << QStringLiteral("%") << QStringLiteral("%25");
    QTest::newRow("e-acute") << QStringLiteral("\u00e9") << QStringLiteral("%C3%A9");
    QTest::newRow("euro") << QStringLiteral("\u20ac") << QStringLiteral("%E2%82%AC");
    // U+1F600 is held as a surrogate pair, yet it must encode as one four-byte UTF-8 sequence, not
    // as two encoded halves.
    QTest::newRow("surrogate-pair") << QString::fromUcs4(U"\U0001F600") << QStringLiteral("%F0%9F%98%80");
    // A high surrogate followed by an ordinary letter has no partner, so only that unit is
    // replaced and the 'b' after it survives.
    QTest::newRow("unpaired-high") << (QStringLiteral("a") + QChar(0xD83D) + QStringLiteral("b"))
                                   << QStringLiteral("a%EF%BF%BDb");
    QTest::newRow("unpaired-low-at-end")
        << (QStringLiteral("a") + QChar(0xDE00)) << QStringLiteral("a%EF%BF%BD");
    QTest::newRow("control") << QStringLiteral("\r\n") << QStringLiteral("%0D%0A");
}

void tst_Signing::percentEncode()
{
    QFETCH(QString, text);
    QFETCH(QString, encoded);
    QCOMPARE(PercentEncode(text), encoded);
}

// A fresh client has no nonce, timestamp, base string or signature until GenerateBaseURL runs.
// Each call to GenerateBaseURL draws a new nonce and timestamp.
void tst_Signing::nonceAndTimestamp()
{
    TwitterCli cli(QStringLiteral("key"), QStringLiteral("secret"));
    QVERIFY(cli.Nonce.isEmpty() && cli.TStamp.isEmpty() && cli.SignBase.isEmpty() && cli.Signature.isEmpty());
    cli.GenerateBaseURL(QStringLiteral("GET"), QStringLiteral("http://h/p"));
    const QString first = cli.Nonce;
    // The nonce is exactly 20 capital letters, so it needs no percent-encoding in the base string.
    QVERIFY(QRegularExpression(QStringLiteral("^[A-Z]{20}$")).match(first).hasMatch());
    // The timestamp is whole seconds since the epoch: at least ten digits, with no leading zero.
    QVERIFY(QRegularExpression(QStringLiteral("^[1-9][0-9]{9,}$")).match(cli.TStamp).hasMatch());
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // A one-second tolerance allows for a second boundary passing between GenerateBaseURL and this
    // call.
    QVERIFY(qAbs(cli.TStamp.toLongLong() - now) <= 1);
    cli.GenerateBaseURL(QStringLiteral("GET"), QStringLiteral("http://h/p"));
    QVERIFY(cli.Nonce != first);

    // Deterministic: same base string and secrets, same signature.
    cli.BuildSignature();
    const QString sig = cli.Signature;
    cli.BuildSignature();
    QCOMPARE(cli.Signature, sig);
    // An HMAC-SHA1 digest is 20 bytes. Base64 writes that as 7 groups of 4 characters, which gives
    // 28. Since 20 = 6*3 + 2, the last group carries exactly one '=' of padding.
    QCOMPARE(sig.size(), 28);
    QVERIFY(sig.endsWith(u'=') && !sig.endsWith(QStringLiteral("==")));
}

// The status column holds text that is already percent-encoded, as the client stores it. The base
// string encodes it a second time, so each '%' becomes "%25".
void tst_Signing::baseString_data()
{
    QTest::addColumn<int>("req");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("pin");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("expectedTail"); // the base string after the nonce and timestamp
    // A request-token call has no token, yet the base string still carries an empty "oauth_token="
    // parameter.
    QTest::newRow("request-token") << int(trRequestToken) << QString() << QString() << QString()
                                   << QStringLiteral("%26oauth_token%3D%26oauth_version%3D1.0");
    // trDummy is signed like a request-token call: it gets the oob callback and an empty token.
    QTest::newRow("dummy-has-callback") << int(trDummy) << QString() << QString() << QString()
                                        << QStringLiteral("%26oauth_token%3D%26oauth_version%3D1.0");
    QTest::newRow("access-token") << int(trRequestAccess) << QStringLiteral("rt") << QStringLiteral("0123")
                                  << QString()
                                  << QStringLiteral(
                                         "%26oauth_token%3Drt%26oauth_verifier%3D0123%26oauth_version%3D1.0");
    // "a b" is first encoded to "a%20b", then re-encoded inside the base string to "a%2520b".
    QTest::newRow("status-space") << int(trTwit) << QStringLiteral("at") << QString()
                                  << PercentEncode(QStringLiteral("a b"))
                                  << QStringLiteral(
                                         "%26oauth_token%3Dat%26oauth_version%3D1.0%26status%3Da%2520b");
    QTest::newRow("status-reserved") << int(trTwit) << QStringLiteral("at") << QString()
                                     << PercentEncode(QStringLiteral("!+&=-._~\u00e9\u20ac"))
                                     << QStringLiteral("%26oauth_token%3Dat%26oauth_version%3D1.0%26status%3D"
                                                       "%2521%252B%2526%253D-._~%25C3%25A9%25E2%2582%25AC");
}

// The nonce and timestamp are random, so the expected head reads them back from the client. Only
// the fixed tail comes from the table. The parameters appear in sorted order, with the callback
// first whenever it is present.
void tst_Signing::baseString()
{
    QFETCH(int, req);
    QFETCH(QString, token);
    QFETCH(QString, pin);
    QFETCH(QString, status);
    QFETCH(QString, expectedTail);

    TwitterCli cli(QStringLiteral("ck"), QStringLiteral("cs"));
    cli.LastReq = TwitterRequests(req);
    cli.OAuthToken = token;
    cli.AccessPIN = pin;
    cli.SendStatus = status;
    // Only trTwit is signed as POST. It is also the only request without the oob callback.
    const QString method = req == trTwit ? QStringLiteral("POST") : QStringLiteral("GET");
    cli.GenerateBaseURL(method, QStringLiteral("https://api.example.com/oauth/x"));
    const QString head = method + QStringLiteral("&https%3A%2F%2Fapi.example.com%2Foauth%2Fx&") +
                         (req == trTwit ? QString() : QStringLiteral("oauth_callback%3Doob%26")) +
                         QStringLiteral("oauth_consumer_key%3Dck%26oauth_nonce%3D") + cli.Nonce +
                         QStringLiteral("%26oauth_signature_method%3DHMAC-SHA1%26oauth_timestamp%3D") +
                         cli.TStamp;
    QCOMPARE(cli.SignBase, head + expectedTail);
}

// Each row signs a real-looking request with the client and with QOAuth1Signature, which builds
// its own base string and key. The two must then agree byte for byte.
void tst_Signing::againstReference_data()
{
    QTest::addColumn<int>("req");
    QTest::addColumn<QString>("tokenSecret");
    QTest::addColumn<QString>("status");
    const QString cs43 = QStringLiteral("0123456789012345678901234567890123456789012");
    QTest::newRow("request-token") << int(trRequestToken) << QString() << QString();
    QTest::newRow("access-token") << int(trRequestAccess) << QStringLiteral("reqsecret") << QString();
    QTest::newRow("status") << int(trTwit) << QStringLiteral("accsecret")
                            << QStringLiteral("a b!\u00e9\u20ac");
    // 43 + 1 + 20 = 64 bytes: used directly. 21 characters: 65 bytes, hashed first.
    QTest::newRow("key-exactly-64") << int(trTwit) << QStringLiteral("abcdefghijABCDEFGHIJ")
                                    << QStringLiteral("x");
    QTest::newRow("key-over-64") << int(trTwit) << QStringLiteral("abcdefghijABCDEFGHIJK")
                                 << QStringLiteral("x");
    QTest::newRow("key-long-access") << int(trRequestAccess)
                                     << QStringLiteral("LswwdoUaIvS8ltyTt5jkRh4J50vUPVVHtR2YPi5kE")
                                     << QString();
    // The status mixes a surrogate pair with sub-delimiters that must be encoded, namely '(' '*'
    // ')'.
    QTest::newRow("surrogate-status")
        << int(trTwit) << QStringLiteral("s") << QString::fromUcs4(U"hi \U0001F600 (*)");
}

void tst_Signing::againstReference()
{
    QFETCH(int, req);
    QFETCH(QString, tokenSecret);
    QFETCH(QString, status);

    const QString consumerSecret = QStringLiteral("kAzPIfP79Ty20p7aeg5IA8N2EOpkZ0VliBBeS8T7aCc");
    // The key-length arithmetic in the data rows relies on this exact length.
    QCOMPARE(consumerSecret.size(), 43);
    TwitterCli cli(QStringLiteral("xvz1evFS4wEEPTGEFPHBog"), consumerSecret);
    cli.LastReq = TwitterRequests(req);
    cli.OAuthToken = req == trRequestToken ? QString() : QStringLiteral("379167382-FdPxBCyGuUgFUnQSFpAJW");
    cli.OAuthTokenSecret = tokenSecret;
    cli.AccessPIN = req == trRequestAccess ? QStringLiteral("0042") : QString();
    // The client expects its status already encoded, while the reference is given the raw text
    // further down and encodes it itself.
    cli.SendStatus = status.isEmpty() ? QString() : PercentEncode(status);
    const QString url = req == trRequestToken ? QStringLiteral("https://api.twitter.com/oauth/request_token")
                        : req == trRequestAccess
                            ? QStringLiteral("https://api.twitter.com/oauth/access_token")
                            : QStringLiteral("https://api.twitter.com/1/statuses/update.xml");
    const bool post = req == trTwit;
    cli.GenerateBaseURL(post ? QStringLiteral("POST") : QStringLiteral("GET"), url);
    cli.BuildSignature();

    // This multimap mirrors, parameter by parameter, what GenerateBaseURL puts into the base
    // string, so that both sides sign the same set.
    QMultiMap<QString, QVariant> params;
    if (req != trTwit)
        params.insert(QStringLiteral("oauth_callback"), QStringLiteral("oob"));
    params.insert(QStringLiteral("oauth_consumer_key"), cli.ConsumerKey);
    params.insert(QStringLiteral("oauth_nonce"), cli.Nonce);
    params.insert(QStringLiteral("oauth_signature_method"), QStringLiteral("HMAC-SHA1"));
    params.insert(QStringLiteral("oauth_timestamp"), cli.TStamp);
    // The token is inserted even when empty, matching the "oauth_token=" that the client always
    // emits.
    params.insert(QStringLiteral("oauth_token"), cli.OAuthToken);
    if (!cli.AccessPIN.isEmpty())
        params.insert(QStringLiteral("oauth_verifier"), cli.AccessPIN);
    params.insert(QStringLiteral("oauth_version"), QStringLiteral("1.0"));
    if (!status.isEmpty())
        params.insert(QStringLiteral("status"), status);
    QOAuth1Signature reference(
        QUrl(url), consumerSecret, tokenSecret,
        post ? QOAuth1Signature::HttpRequestMethod::Post : QOAuth1Signature::HttpRequestMethod::Get, params);
    // Both signatures are compared as Base64 text of the raw HMAC-SHA1 digest.
    QCOMPARE(cli.Signature, QString::fromLatin1(reference.hmacSha1().toBase64()));
}

// The base string is set directly here, so only BuildSignature is tested. Its key comes from the
// consumer secret and the token secret alone.
void tst_Signing::publishedExample()
{
    // The worked example of the OAuth 1.0 protocol (photos.example.net), whose signature is published.
    TwitterCli cli(QStringLiteral("dpf43f3p2l4k3l03"), QStringLiteral("kd94hf93k423kf44"));
    cli.OAuthTokenSecret = QStringLiteral("pfsferu6ol9j7j98");
    cli.SignBase =
        QStringLiteral("GET&http%3A%2F%2Fphotos.example.net%2Fphotos&file%3Dvacation.jpg%26oauth_consumer_"
                       "key%3Ddpf43f3p2l4k3l03"
                       "%26oauth_nonce%3Dkllo9940pd9333jh%26oauth_signature_method%3DHMAC-SHA1%26oauth_"
                       "timestamp%3D1191242096"
                       "%26oauth_token%3Dnnch734d00sl2jdk%26oauth_version%3D1.0%26size%3Doriginal");
    cli.BuildSignature();
    QCOMPARE(cli.Signature, QStringLiteral("tR3+Ty81lMeYAr/Fid0kMTYa/WM="));
}

namespace {

// RFC 3986's percent-encoding as OAuth 1.0 asks for it, written out here on its own so that the expected
// key does not come from the encoder under test: every UTF-8 byte outside the unreserved set as "%XX".
QByteArray independentlyEncoded(const QString &text)
{
    // For example, é is the bytes C3 A9 and becomes "%C3%A9", and a line feed becomes "%0A".
    QByteArray out;
    for (const char c : text.toUtf8()) {
        // The cast to unsigned keeps bytes of 0x80 and above positive. Without it they would fail
        // the range checks correctly only by chance, and QByteArray::number would print them as
        // negative.
        const auto b = static_cast<unsigned char>(c);
        const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                                b == '-' || b == '.' || b == '_' || b == '~';
        if (unreserved)
            out += char(b);
        else
            out += '%' + QByteArray::number(b, 16).rightJustified(2, '0').toUpper();
    }
    return out;
}

} // namespace

// The base string stays fixed while the secrets change, so any difference in signature can come
// only from the key.
void tst_Signing::keyFollowsSecrets()
{
    // One client through a login and its posts: every signature takes the secrets as they are then,
    // whichever changed since the last one, with keys on both sides of SHA-1's 64-byte block.
    TwitterCli cli(QStringLiteral("key"), QStringLiteral("consumer"));
    cli.SignBase = QStringLiteral("POST&http%3A%2F%2Fh%2Fp&a%3Db");
    // The key "consumer&" followed by 70 'x' characters is 79 bytes, past the 64-byte block. The
    // key "consumer&short" stays below it.
    const QString longSecret(70, u'x');
    const QPair<QString, QString> steps[] = {
        {QStringLiteral("consumer"), QString()},
        {QStringLiteral("consumer"), QStringLiteral("request secret")},
        {QStringLiteral("consumer"), longSecret},
        {QStringLiteral("other consumer"), longSecret},
        {QStringLiteral("consumer"), QStringLiteral("short")},
        {QStringLiteral("consumer"), QString()},
    };
    for (const auto &[consumerSecret, tokenSecret] : steps) {
        cli.ConsumerSecret = consumerSecret;
        cli.OAuthTokenSecret = tokenSecret;
        cli.BuildSignature();
        // "request secret" is encoded to "request%20secret", so the client must encode the secrets
        // before joining them with '&'.
        const QByteArray key = independentlyEncoded(consumerSecret) + '&' + independentlyEncoded(tokenSecret);
        // The base string is pure ASCII once percent-encoded, so Latin-1 gives the same bytes as
        // UTF-8.
        QCOMPARE(cli.Signature,
                 QString::fromLatin1(
                     QMessageAuthenticationCode::hash(cli.SignBase.toLatin1(), key, QCryptographicHash::Sha1)
                         .toBase64()));
    }
}

// The signing tests create no widgets, so no GUI application is needed.
QTEST_GUILESS_MAIN(tst_Signing)
#include "tst_signing.moc"
