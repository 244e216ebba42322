// Which proxy an address goes through under which environment, and which hosts no_proxy exempts.
#include "ProxyChoice.h"

#include <QtTest>

using namespace Vaziv::Http;

class tst_ProxyChoice : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void choice_data();
    void choice();
    void noProxy_data();
    void noProxy();
};

namespace {

// "name=value" pairs separated by "|"; a value may hold "=".
QProcessEnvironment environment(const QString &pairs)
{
    QProcessEnvironment env;
    for (const QString &pair : pairs.split(u'|', Qt::SkipEmptyParts)) {
        const qsizetype eq = pair.indexOf(u'=');
        env.insert(pair.left(eq), pair.mid(eq + 1));
    }
    return env;
}

} // namespace

void tst_ProxyChoice::choice_data()
{
    QTest::addColumn<QString>("env");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("setting"); // empty: direct
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("unusable");

    const QString api = QStringLiteral("https://api.example.com/1/statuses/update.xml");
    const QString plain = QStringLiteral("http://api.example.com/oauth/request_token");
    QTest::newRow("none") << QString() << api << QString() << QString() << QString() << QString() << false;
    QTest::newRow("https") << "https_proxy=http://proxy.lan:3128" << api << "https_proxy"
                           << "proxy.lan:3128" << QString() << QString() << false;
    QTest::newRow("https-upper") << "HTTPS_PROXY=proxy.lan:3128" << api << "HTTPS_PROXY"
                                 << "proxy.lan:3128" << QString() << QString() << false;
    QTest::newRow("lower-first") << "HTTPS_PROXY=upper:1|https_proxy=lower:2" << api << "https_proxy"
                                 << "lower:2" << QString() << QString() << false;
    QTest::newRow("empty-lower-is-unset") << "https_proxy=|HTTPS_PROXY=upper:1" << api << "HTTPS_PROXY"
                                          << "upper:1" << QString() << QString() << false;
    QTest::newRow("http-proxy-not-for-https")
        << "http_proxy=proxy.lan:8080" << api << QString() << QString() << QString() << QString() << false;
    QTest::newRow("http") << "http_proxy=proxy.lan:8080|https_proxy=other:1" << plain << "http_proxy"
                          << "proxy.lan:8080" << QString() << QString() << false;
    QTest::newRow("all-for-https") << "all_proxy=all.lan:9" << api << "all_proxy"
                                   << "all.lan:9" << QString() << QString() << false;
    QTest::newRow("all-upper-for-http") << "ALL_PROXY=all.lan:9" << plain << "ALL_PROXY"
                                        << "all.lan:9" << QString() << QString() << false;
    QTest::newRow("scheme-wins-over-all") << "all_proxy=all.lan:9|HTTPS_PROXY=s.lan:8" << api << "HTTPS_PROXY"
                                          << "s.lan:8" << QString() << QString() << false;
    QTest::newRow("default-port") << "https_proxy=http://proxy.lan" << api << "https_proxy"
                                  << "proxy.lan:1080" << QString() << QString() << false;
    QTest::newRow("trailing-slash") << "https_proxy=http://proxy.lan:3128/" << api << "https_proxy"
                                    << "proxy.lan:3128" << QString() << QString() << false;
    QTest::newRow("ipv6-proxy") << "https_proxy=http://[fd00::1]:3128" << api << "https_proxy"
                                << "[fd00::1]:3128" << QString() << QString() << false;
    QTest::newRow("credentials") << "https_proxy=http://ann:s3cret@proxy.lan:3128" << api << "https_proxy"
                                 << "proxy.lan:3128"
                                 << "ann"
                                 << "s3cret" << false;
    QTest::newRow("credentials-percent-decoded")
        << "https_proxy=http://a%40b:p%3Aw%25d%20x@proxy.lan:3128" << api << "https_proxy"
        << "proxy.lan:3128"
        << "a@b"
        << "p:w%d x" << false;
    QTest::newRow("user-only") << "https_proxy=ann@proxy.lan:3128" << api << "https_proxy"
                               << "proxy.lan:3128"
                               << "ann" << QString() << false;
    // Characters that end an address's authority, left unencoded in a password: the credentials still end at
    // the last "@", so none of the password stands where the proxy's host and port are named.
    QTest::newRow("password-slash") << "https_proxy=http://alice:12/34@proxy.lan:3128" << api << "https_proxy"
                                    << "proxy.lan:3128"
                                    << "alice"
                                    << "12/34" << false;
    QTest::newRow("password-hash") << "https_proxy=http://alice:12#34@proxy.lan:3128" << api << "https_proxy"
                                   << "proxy.lan:3128"
                                   << "alice"
                                   << "12#34" << false;
    QTest::newRow("password-question") << "https_proxy=alice:1?2@proxy.lan:3128" << api << "https_proxy"
                                       << "proxy.lan:3128"
                                       << "alice"
                                       << "1?2" << false;
    QTest::newRow("password-at") << "https_proxy=http://alice:p@ss@proxy.lan:3128" << api << "https_proxy"
                                 << "proxy.lan:3128"
                                 << "alice"
                                 << "p@ss" << false;
    QTest::newRow("password-mixed") << "https_proxy=http://alice:a/b#c?d@e%41@proxy.lan:3128/" << api
                                    << "https_proxy"
                                    << "proxy.lan:3128"
                                    << "alice"
                                    << "a/b#c?d@eA" << false;
    // A proxy the user named but that cannot be used is not silently gone around.
    QTest::newRow("socks") << "https_proxy=socks5://proxy.lan:1080" << api << "https_proxy" << QString()
                           << QString() << QString() << true;
    QTest::newRow("tls-proxy") << "https_proxy=https://proxy.lan:443" << api << "https_proxy" << QString()
                               << QString() << QString() << true;
    QTest::newRow("bad-port") << "https_proxy=http://proxy.lan:99999" << api << "https_proxy" << QString()
                              << QString() << QString() << true;
    QTest::newRow("no-host") << "https_proxy=http://:3128" << api << "https_proxy" << QString() << QString()
                             << QString() << true;
    // Loopback never goes through a proxy, whatever the settings.
    for (const char *host : {"127.0.0.1", "127.1.2.3", "[::1]", "localhost", "LOCALHOST", "a.localhost"})
        QTest::addRow("loopback-%s", host) << "https_proxy=proxy.lan:3128|http_proxy=proxy.lan:3128"
                                           << QStringLiteral("https://%1:8443/").arg(QLatin1String(host))
                                           << QString() << QString() << QString() << QString() << false;
    QTest::newRow("no-proxy") << "https_proxy=proxy.lan:3128|no_proxy=example.com" << api << QString()
                              << QString() << QString() << QString() << false;
    QTest::newRow("no-proxy-upper") << "https_proxy=proxy.lan:3128|NO_PROXY=example.com" << api << QString()
                                    << QString() << QString() << QString() << false;
    QTest::newRow("no-proxy-other") << "https_proxy=proxy.lan:3128|no_proxy=example.org" << api
                                    << "https_proxy"
                                    << "proxy.lan:3128" << QString() << QString() << false;
    QTest::newRow("no-proxy-unusable-proxy") << "https_proxy=socks5://proxy.lan|no_proxy=*" << api
                                             << QString() << QString() << QString() << QString() << false;
}

void tst_ProxyChoice::choice()
{
    QFETCH(QString, env);
    QFETCH(QString, url);
    QFETCH(QString, setting);
    QFETCH(QString, peer);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, unusable);

    const ProxyChoice choice = chooseProxy(QUrl(url), environment(env));
    QCOMPARE(choice.setting, setting);
    QCOMPARE(choice.direct(), setting.isEmpty());
    QCOMPARE(choice.unusable != nullptr, unusable);
    if (choice.direct() || unusable)
        return;
    QCOMPARE(choice.peer(), peer);
    QCOMPARE(choice.user, user);
    QCOMPARE(choice.password, password);
    QCOMPARE(choice.credentials, !user.isEmpty());
    if (choice.credentials)
        QCOMPARE(QByteArray::fromBase64(choice.basicCredentials().mid(6)), (user + u':' + password).toUtf8());
    QVERIFY(!choice.peer().contains(QLatin1String("s3cret")));
}

void tst_ProxyChoice::noProxy_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("exempt");
    QTest::newRow("empty") << ""
                           << "api.example.com" << false;
    QTest::newRow("star") << "*"
                          << "api.example.com" << true;
    QTest::newRow("star-among-others") << "intra.lan, *"
                                       << "api.example.com" << true;
    QTest::newRow("exact") << "api.example.com"
                           << "api.example.com" << true;
    QTest::newRow("case") << "API.Example.COM"
                          << "api.example.com" << true;
    QTest::newRow("suffix") << "example.com"
                            << "api.example.com" << true;
    QTest::newRow("dot-suffix") << ".example.com"
                                << "api.example.com" << true;
    QTest::newRow("dot-suffix-self") << ".example.com"
                                     << "example.com" << true;
    QTest::newRow("not-a-label-boundary") << "ample.com"
                                          << "api.example.com" << false;
    QTest::newRow("longer-entry") << "api.example.com"
                                  << "example.com" << false;
    QTest::newRow("list-with-blanks") << " intra.lan ,  example.com ,"
                                      << "api.example.com" << true;
    QTest::newRow("list-miss") << "intra.lan,example.org"
                               << "api.example.com" << false;
    QTest::newRow("entry-port") << "example.com:443"
                                << "api.example.com" << true;
    QTest::newRow("trailing-dot-host") << "example.com"
                                       << "api.example.com." << true;
    QTest::newRow("ip-exact") << "10.1.2.3"
                              << "10.1.2.3" << true;
    QTest::newRow("ip-not-a-suffix") << "2.3"
                                     << "10.1.2.3" << false;
    QTest::newRow("ip-other") << "10.1.2.4"
                              << "10.1.2.3" << false;
    QTest::newRow("ipv6") << "[fd00::1]"
                          << "fd00::1" << true;
    QTest::newRow("ipv6-bare") << "fd00::1"
                               << "fd00::1" << true;
    QTest::newRow("ipv6-other") << "fd00::2"
                                << "fd00::1" << false;
}

void tst_ProxyChoice::noProxy()
{
    QFETCH(QString, list);
    QFETCH(QString, host);
    QFETCH(bool, exempt);
    QCOMPARE(bypassesProxy(host, list), exempt);
}

QTEST_GUILESS_MAIN(tst_ProxyChoice)
#include "tst_proxychoice.moc"
