// Signing one request, as each contender does it: a fresh nonce and timestamp, the signature base string,
// HMAC-SHA1 and base64. Ours (the client's own request builders, which also give the Authorization line
// and the body, so nothing here can drift from what the client sends) against liboauth and Qt's
// QOAuth1Signature, and against the floor no signer can beat: one HMAC-SHA1 of the finished base string.
// Before any timing, every contender signs the same request with the same nonce and timestamp and must
// produce our signature, so that all of them are known to do the same work.
#include "MixedText.h"
#include "TwitterLib.h"

#include <QByteArray>
#include <QDateTime>
#include <QMessageAuthenticationCode>
#include <QMultiMap>
#include <QOAuth1>
#include <QOAuth1Signature>
#include <QRandomGenerator>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <benchmark/benchmark.h>
#include <oauth.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const QString ConsumerKey = QStringLiteral("Xk3pQ9vLm2Rt7Yb4Nc8Wd1");
const QString ConsumerSecret = QStringLiteral("Hq7Jt2Lp9Vx4Bn6Mz1Kc8Rw3Ys5Df0Ga2Pe7Ui4To9S");

struct Shape
{
    const char *name;
    TwitterRequests req;
    QString method;
    QString url;
    QString token;
    QString tokenSecret;
    QString pin;
    QString status; // the raw text; empty for the token requests
};

std::vector<Shape> shapes()
{
    return {
        {"request_token", trRequestToken, QStringLiteral("GET"),
         QStringLiteral("https://api.twitter.com/oauth/request_token"), QString(), QString(), QString(),
         QString()},
        {"access_token", trRequestAccess, QStringLiteral("GET"),
         QStringLiteral("https://api.twitter.com/oauth/access_token"),
         QStringLiteral("r5Tq8Wm2Xn7Kp4Lz9Bv3Hc6Jd1Fg0Sa2"),
         QStringLiteral("Qw8Er4Ty7Ui2Op5As9Df3Gh6Jk1Lz0Xc4Vb7Nm2Q3"), QStringLiteral("1234567"), QString()},
        {"status_update", trTwit, QStringLiteral("POST"),
         QStringLiteral("https://api.twitter.com/1/statuses/update.xml"),
         QStringLiteral("1234567-Pq9Wm3Xn7Kp4Lz2Bv8Hc6Jd1Fg0Sa5Rt3Yu"),
         QStringLiteral("Zx8Cv4Bn7Mq2Wl5Er9Ty3Ui6Op1As0Df4Gh7Jk2Lz8Q"), QString(), mixedText()},
    };
}

// Our client set up for a shape, as the caller leaves it before the request operation runs.
void prepare(TwitterCli &cli, const Shape &s)
{
    cli.URLRequestToken = cli.URLRequestAccess = cli.URLTwit = s.url;
    cli.OAuthToken = s.token;
    cli.OAuthTokenSecret = s.tokenSecret;
    cli.AccessPIN = s.pin;
}

// The request built and signed by our client, as its request operation builds it before the exchange.
Vaziv::Http::OutgoingRequest signOurs(TwitterCli &cli, const Shape &s)
{
    switch (s.req) {
    case trRequestToken:
        return cli.buildRequestToken();
    case trRequestAccess:
        return cli.buildRequestAccess();
    default:
        return cli.buildSendTwit(s.status);
    }
}

// liboauth: the address with its query (the callback, the verifier, or the form body of a post) split
// into an argument array, the oauth_ parameters added, signed. `nonce` and `timestamp` fix what it would
// otherwise generate.
std::string signLiboauth(const Shape &s, const std::string &address, const char *nonce = nullptr,
                         const char *timestamp = nullptr)
{
    char **argv = nullptr;
    int argc = oauth_split_url_parameters(address.c_str(), &argv);
    if (nonce)
        oauth_add_param_to_array(&argc, &argv, (std::string("oauth_nonce=") + nonce).c_str());
    if (timestamp)
        oauth_add_param_to_array(&argc, &argv, (std::string("oauth_timestamp=") + timestamp).c_str());
    static const QByteArray key = ConsumerKey.toLatin1();
    static const QByteArray secret = ConsumerSecret.toLatin1();
    const QByteArray token = s.token.toLatin1();
    const QByteArray tokenSecret = s.tokenSecret.toLatin1();
    oauth_sign_array2_process(&argc, &argv, nullptr, OA_HMAC, s.method == u"POST" ? "POST" : "GET",
                              key.constData(), secret.constData(), token.constData(),
                              tokenSecret.constData());
    std::string signature;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "oauth_signature=", 16) == 0) {
            char *plain = oauth_url_unescape(argv[i] + 16, nullptr);
            signature = plain;
            std::free(plain);
        }
    }
    oauth_free_array(&argc, &argv);
    return signature;
}

std::string liboauthAddress(const Shape &s)
{
    std::string address = s.url.toStdString();
    if (s.req != trTwit)
        address += "?oauth_callback=oob";
    if (!s.pin.isEmpty())
        address += "&oauth_verifier=" + s.pin.toStdString();
    if (!s.status.isEmpty())
        address += "?status=" + PercentEncode(s.status).toStdString();
    return address;
}

QByteArray signQt(const Shape &s, const QUrl &url, const QString &nonce, const QString &timestamp)
{
    QMultiMap<QString, QVariant> params;
    if (s.req != trTwit)
        params.insert(QStringLiteral("oauth_callback"), QStringLiteral("oob"));
    params.insert(QStringLiteral("oauth_consumer_key"), ConsumerKey);
    params.insert(QStringLiteral("oauth_nonce"), nonce);
    params.insert(QStringLiteral("oauth_signature_method"), QStringLiteral("HMAC-SHA1"));
    params.insert(QStringLiteral("oauth_timestamp"), timestamp);
    params.insert(QStringLiteral("oauth_token"), s.token);
    if (!s.pin.isEmpty())
        params.insert(QStringLiteral("oauth_verifier"), s.pin);
    params.insert(QStringLiteral("oauth_version"), QStringLiteral("1.0"));
    if (!s.status.isEmpty())
        params.insert(QStringLiteral("status"), s.status);
    const QOAuth1Signature signature(url, ConsumerSecret, s.tokenSecret,
                                     s.req == trTwit ? QOAuth1Signature::HttpRequestMethod::Post
                                                     : QOAuth1Signature::HttpRequestMethod::Get,
                                     params);
    return signature.hmacSha1().toBase64();
}

// The HMAC key of RFC 5849 section 3.4.2 for a shape.
QByteArray hmacKey(const Shape &s)
{
    return (PercentEncode(ConsumerSecret) + u'&' + PercentEncode(s.tokenSecret)).toLatin1();
}

// OpenSSL's HMAC with the algorithm fetched once: the cheapest HMAC-SHA1 this platform offers.
struct OpenSslHmac
{
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[2] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>("SHA1"), 0),
        OSSL_PARAM_construct_end()};
    ~OpenSslHmac()
    {
        EVP_MAC_CTX_free(ctx);
        EVP_MAC_free(mac);
    }
    size_t sign(const QByteArray &key, const QByteArray &data, unsigned char *out)
    {
        size_t length = 0;
        EVP_MAC_init(ctx, reinterpret_cast<const unsigned char *>(key.constData()), size_t(key.size()),
                     params);
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char *>(data.constData()), size_t(data.size()));
        EVP_MAC_final(ctx, out, &length, EVP_MAX_MD_SIZE);
        return length;
    }
};

[[noreturn]] void mismatch(const char *who, const Shape &s, const std::string &got, const QString &want)
{
    std::fprintf(stderr, "bench_signing: %s signs %s differently: %s, ours %s\n", who, s.name, got.c_str(),
                 qPrintable(want));
    std::exit(1);
}

// Every contender signs the request our client just signed, with its nonce and timestamp.
void checkSameWork(const Shape &s)
{
    TwitterCli cli(ConsumerKey, ConsumerSecret);
    prepare(cli, s);
    signOurs(cli, s);
    const std::string lib =
        signLiboauth(s, liboauthAddress(s), qPrintable(cli.Nonce), qPrintable(cli.TStamp));
    if (lib != cli.Signature.toStdString())
        mismatch("liboauth", s, lib, cli.Signature);
    const QByteArray qt = signQt(s, QUrl(s.url), cli.Nonce, cli.TStamp);
    if (qt != cli.Signature.toLatin1())
        mismatch("QOAuth1Signature", s, qt.toStdString(), cli.Signature);
    const QByteArray qtFloor =
        QMessageAuthenticationCode::hash(cli.SignBase.toLatin1(), hmacKey(s), QCryptographicHash::Sha1);
    if (qtFloor.toBase64() != cli.Signature.toLatin1())
        mismatch("QMessageAuthenticationCode", s, qtFloor.toBase64().toStdString(), cli.Signature);
    OpenSslHmac openssl;
    unsigned char digest[EVP_MAX_MD_SIZE];
    const size_t n = openssl.sign(hmacKey(s), cli.SignBase.toLatin1(), digest);
    const QByteArray sslFloor = QByteArray(reinterpret_cast<const char *>(digest), qsizetype(n)).toBase64();
    if (sslFloor != cli.Signature.toLatin1())
        mismatch("OpenSSL HMAC", s, sslFloor.toStdString(), cli.Signature);
}

void BM_SignVaziv(benchmark::State &state, const Shape &s)
{
    TwitterCli cli(ConsumerKey, ConsumerSecret);
    prepare(cli, s);
    for (auto _ : state) {
        signOurs(cli, s);
        benchmark::DoNotOptimize(cli.Signature.constData());
    }
}

// A post of today's interface built by our client, signed with OAuth 1.0a or, with an OAuth 2.0 pair,
// carrying its Bearer token: the same request with no HMAC on the path.
void BM_PostToday(benchmark::State &state, bool bearer)
{
    qputenv("VAZIV_API_VERSION", "2");
    TwitterCli cli(ConsumerKey, ConsumerSecret);
    qunsetenv("VAZIV_API_VERSION");
    cli.URLTwit = QStringLiteral("https://api.x.com/2/tweets");
    cli.OAuthToken = QStringLiteral("1234567890-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcd");
    cli.OAuthTokenSecret = QStringLiteral("0123456789abcdefghijABCDEFGHIJ0123456789xyz");
    if (bearer)
        cli.BearerToken =
            QStringLiteral("bG9jYWwtYWNjZXNzLXRva2VuLW9mLXRoZS1iZW5jaC0wMTIzNDU2Nzg5YWJjZGVmZ2hpams");
    const QString status =
        QStringLiteral("Posting from the bar, with a link https://example.org/a/b and an emoji");
    for (auto _ : state) {
        const Vaziv::Http::OutgoingRequest request = cli.buildSendTwit(status);
        benchmark::DoNotOptimize(request.authorization.constData());
    }
}

void BM_SignLiboauth(benchmark::State &state, const Shape &s)
{
    const std::string address = liboauthAddress(s);
    for (auto _ : state) {
        std::string signature = signLiboauth(s, address);
        benchmark::DoNotOptimize(signature.data());
    }
}

// QOAuth1's own nonce, as a client of Qt's OAuth module gets it.
struct QtNonce : QOAuth1
{
    using QOAuth1::nonce;
};

void BM_SignQOAuth1Signature(benchmark::State &state, const Shape &s)
{
    // Built once, as a client that holds its endpoints as QUrl values has them.
    const QUrl url(s.url);
    for (auto _ : state) {
        const QString nonce = QString::fromLatin1(QtNonce::nonce());
        const QString timestamp = QString::number(QDateTime::currentSecsSinceEpoch());
        QByteArray signature = signQt(s, url, nonce, timestamp);
        benchmark::DoNotOptimize(signature.data());
    }
}

// The floor: the base string and key are ready, only the MAC is computed.
void BM_HmacQt(benchmark::State &state, const Shape &s)
{
    TwitterCli cli(ConsumerKey, ConsumerSecret);
    prepare(cli, s);
    signOurs(cli, s);
    const QByteArray base = cli.SignBase.toLatin1();
    const QByteArray key = hmacKey(s);
    for (auto _ : state) {
        QByteArray digest = QMessageAuthenticationCode::hash(base, key, QCryptographicHash::Sha1);
        benchmark::DoNotOptimize(digest.data());
    }
}

void BM_HmacOpenSsl(benchmark::State &state, const Shape &s)
{
    TwitterCli cli(ConsumerKey, ConsumerSecret);
    prepare(cli, s);
    signOurs(cli, s);
    const QByteArray base = cli.SignBase.toLatin1();
    const QByteArray key = hmacKey(s);
    OpenSslHmac openssl;
    unsigned char digest[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        benchmark::DoNotOptimize(openssl.sign(key, base, digest));
        benchmark::ClobberMemory();
    }
}

// Percent-encoding the longest post. Qt's encoder and liboauth's return bytes; each is brought to the
// form ours returns, text, since that is what the caller goes on with.
void BM_EncodeVaziv(benchmark::State &state)
{
    const QString text = mixedText();
    for (auto _ : state) {
        QString encoded = PercentEncode(text);
        benchmark::DoNotOptimize(encoded.constData());
    }
}

void BM_EncodeQUrl(benchmark::State &state)
{
    const QString text = mixedText();
    if (QString::fromLatin1(QUrl::toPercentEncoding(text)) != PercentEncode(text)) {
        std::fputs("bench_signing: QUrl::toPercentEncoding encodes the text differently\n", stderr);
        std::exit(1);
    }
    for (auto _ : state) {
        QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(text));
        benchmark::DoNotOptimize(encoded.constData());
    }
}

void BM_EncodeLiboauth(benchmark::State &state)
{
    const QString text = mixedText();
    {
        char *escaped = oauth_url_escape(text.toUtf8().constData());
        const bool same = QString::fromLatin1(escaped) == PercentEncode(text);
        std::free(escaped);
        if (!same) {
            std::fputs("bench_signing: oauth_url_escape encodes the text differently\n", stderr);
            std::exit(1);
        }
    }
    for (auto _ : state) {
        char *escaped = oauth_url_escape(text.toUtf8().constData());
        QString encoded = QString::fromLatin1(escaped);
        std::free(escaped);
        benchmark::DoNotOptimize(encoded.constData());
    }
}

} // namespace

int main(int argc, char **argv)
{
    static const std::vector<Shape> all = shapes();
    for (const Shape &s : all) {
        checkSameWork(s);
        const std::string n = s.name;
        benchmark::RegisterBenchmark(("sign/" + n + "/vaziv").c_str(), BM_SignVaziv, s);
        benchmark::RegisterBenchmark(("sign/" + n + "/liboauth").c_str(), BM_SignLiboauth, s);
        benchmark::RegisterBenchmark(("sign/" + n + "/qoauth1signature").c_str(), BM_SignQOAuth1Signature, s);
        benchmark::RegisterBenchmark(("sign/" + n + "/hmac_qt").c_str(), BM_HmacQt, s);
        benchmark::RegisterBenchmark(("sign/" + n + "/hmac_openssl").c_str(), BM_HmacOpenSsl, s);
    }
    benchmark::RegisterBenchmark("post/today/signed", BM_PostToday, false);
    benchmark::RegisterBenchmark("post/today/bearer", BM_PostToday, true);
    benchmark::RegisterBenchmark("encode/mixed140/vaziv", BM_EncodeVaziv);
    benchmark::RegisterBenchmark("encode/mixed140/qurl", BM_EncodeQUrl);
    benchmark::RegisterBenchmark("encode/mixed140/liboauth", BM_EncodeLiboauth);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
