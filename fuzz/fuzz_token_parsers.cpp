// The readers of the two token replies on arbitrary text: without their gate string they change nothing but
// the status; with it, every value they take is a piece of the reply that stops short of the next marker;
// and a well-formed reply made here from arbitrary values gives those values back.
#include "FuzzCheck.h"
#include "ReplyText.h"
#include "TwitterLib.h"

#include <QList>
#include <QString>

namespace {

TwitterCli &client()
{
    static TwitterCli cli(QStringLiteral("ck"), QStringLiteral("cs"));
    return cli;
}

void reset(TwitterCli &cli)
{
    cli.LastHttpStatus = 200;
    cli.OAuthToken = QStringLiteral("token-before");
    cli.OAuthTokenSecret = QStringLiteral("secret-before");
    cli.AccessToken = QStringLiteral("access-before");
    cli.AccessTokenSecret = QStringLiteral("access-secret-before");
    cli.AccessUserID = QStringLiteral("id-before");
    cli.AccessScreenName = QStringLiteral("name-before");
}

void checkRequestToken(const QString &raw)
{
    TwitterCli &cli = client();
    reset(cli);
    cli.ParseTokenandTokenSecret(raw);
    if (!raw.contains(u"oauth_callback_confirmed=true")) {
        FUZZ_CHECK(cli.LastHttpStatus == 0);
        FUZZ_CHECK(cli.OAuthToken == u"token-before" && cli.OAuthTokenSecret == u"secret-before");
        return;
    }
    FUZZ_CHECK(cli.LastHttpStatus == 200);
    FUZZ_CHECK(raw.contains(cli.OAuthToken) && raw.contains(cli.OAuthTokenSecret));
    FUZZ_CHECK(!cli.OAuthToken.contains(u"&oauth_token_secret="));
    FUZZ_CHECK(!cli.OAuthTokenSecret.contains(u"&oauth_callback_confirmed=true"));
    FUZZ_CHECK(cli.AccessToken == u"access-before" && cli.AccessTokenSecret == u"access-secret-before");
}

void checkAccessToken(const QString &raw)
{
    TwitterCli &cli = client();
    reset(cli);
    cli.ParseAccessData(raw);
    if (!raw.contains(u"user_id")) {
        FUZZ_CHECK(cli.LastHttpStatus == 0);
        FUZZ_CHECK(cli.AccessToken == u"access-before" && cli.AccessTokenSecret == u"access-secret-before");
        FUZZ_CHECK(cli.OAuthToken == u"token-before" && cli.OAuthTokenSecret == u"secret-before");
        return;
    }
    // Past the gate, a reply that yields no token or no secret is no login: it fails and takes nothing.
    if (cli.LastHttpStatus == 0) {
        FUZZ_CHECK(cli.AccessToken == u"access-before" && cli.AccessTokenSecret == u"access-secret-before");
        FUZZ_CHECK(cli.OAuthToken == u"token-before" && cli.OAuthTokenSecret == u"secret-before");
        return;
    }
    FUZZ_CHECK(cli.LastHttpStatus == 200);
    FUZZ_CHECK(!cli.AccessToken.isEmpty() && !cli.AccessTokenSecret.isEmpty());
    for (const QString *value :
         {&cli.AccessToken, &cli.AccessTokenSecret, &cli.AccessUserID, &cli.AccessScreenName})
        FUZZ_CHECK(raw.contains(*value));
    FUZZ_CHECK(!cli.AccessToken.contains(u"&oauth_token_secret="));
    FUZZ_CHECK(!cli.AccessTokenSecret.contains(u"&user_id="));
    FUZZ_CHECK(!cli.AccessUserID.contains(u"&screen_name="));
    // The access token is the one the next requests are signed with.
    FUZZ_CHECK(cli.OAuthToken == cli.AccessToken && cli.OAuthTokenSecret == cli.AccessTokenSecret);
}

// Up to four values from the input, split at NULs, without the form's own separators.
QList<QString> values(const QByteArray &bytes)
{
    QList<QString> list;
    for (const QByteArray &part : bytes.split('\0')) {
        QString value = QString::fromUtf8(part);
        value.remove(u'&');
        value.remove(u'=');
        list.append(value);
    }
    while (list.size() < 4)
        list.append(QString());
    return list;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    // The text as it reaches the readers: the reply's lines, each followed by CR LF, and the bytes as
    // UTF-8 straight.
    QString lines;
    for (const QString &line : SplitLines(DecodeText(bytes + '\0')))
        lines += line + QStringLiteral("\r\n");
    for (const QString &raw : {lines, QString::fromUtf8(bytes)}) {
        checkRequestToken(raw);
        checkAccessToken(raw);
    }

    const QList<QString> v = values(bytes);
    const QString end = size % 2 ? QStringLiteral("\r\n") : QString();
    TwitterCli &cli = client();
    reset(cli);
    cli.ParseTokenandTokenSecret(QStringLiteral("oauth_token=") + v[0] +
                                 QStringLiteral("&oauth_token_secret=") + v[1] +
                                 QStringLiteral("&oauth_callback_confirmed=true") + end);
    FUZZ_CHECK(cli.LastHttpStatus == 200);
    FUZZ_CHECK(cli.OAuthToken == v[0] && cli.OAuthTokenSecret == v[1]);

    reset(cli);
    cli.ParseAccessData(QStringLiteral("oauth_token=") + v[0] + QStringLiteral("&oauth_token_secret=") +
                        v[1] + QStringLiteral("&user_id=") + v[2] + QStringLiteral("&screen_name=") + v[3] +
                        end);
    // A reply without a token or its secret is no login: it fails and takes nothing.
    if (v[0].isEmpty() || v[1].isEmpty()) {
        FUZZ_CHECK(cli.LastHttpStatus == 0);
        FUZZ_CHECK(cli.AccessToken == QStringLiteral("access-before") &&
                   cli.AccessTokenSecret == QStringLiteral("access-secret-before"));
        return 0;
    }
    FUZZ_CHECK(cli.LastHttpStatus == 200);
    FUZZ_CHECK(cli.AccessToken == v[0] && cli.AccessTokenSecret == v[1]);
    FUZZ_CHECK(cli.AccessUserID == v[2] && cli.AccessScreenName == v[3] + end);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    quietProgramMessages();
    return 0;
}
