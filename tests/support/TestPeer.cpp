/*
 * Serves scripted HTTP or HTTPS answers to tests on a local port, and makes short-lived
 * self-signed certificates with the openssl command-line tool. TestPeer accepts each connection
 * itself and wraps it in TLS when a certificate was set. It buffers the connection's bytes until
 * completeRequest() sees a whole request, then records that request and hands it once to the
 * handler. TestCertificates::make() creates three named pairs in its temporary folder through
 * makeCertificate(). It then adds the first two to the process-wide default TLS configuration as
 * authorities, so make() must run before any connection that should trust them.
 */
#include "TestPeer.h"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStandardPaths>

namespace TestSupport {

namespace {

// The length of the request in `bytes` once it has all arrived, or -1.
qsizetype completeRequest(const QByteArray &bytes)
{
    // The header ends at the first empty line; `end` counts the bytes before that "\r\n\r\n".
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    if (end < 0)
        return -1;
    qsizetype length = 0;
    // Lines keep their trailing '\r', which trimmed() later strips from the value. The name match
    // ignores case, a later Content-Length overrides an earlier one, and a missing or non-numeric
    // one counts as 0.
    const QList<QByteArray> lines = bytes.left(end).split('\n');
    for (const QByteArray &line : lines)
        if (line.toLower().startsWith("content-length:"))
            length = line.mid(15).trimmed().toLongLong();
    // For example, a header ending at 60 with Content-Length: 5 needs 60 + 4 + 5 = 69 bytes, so a
    // buffer of 68 bytes still yields -1.
    const qsizetype total = end + 4 + length;
    return bytes.size() >= total ? total : -1;
}

} // namespace

TestPeer::TestPeer(Handler handler, QObject *parent)
    : QTcpServer(parent)
    , requestHandler(std::move(handler))
{
    // Port 0 lets the system pick a free port, read back through serverPort(); a failure to listen
    // is not reported here.
    listen(QHostAddress::LocalHost, 0);
}

bool TestPeer::listenOn(const QHostAddress &address)
{
    // The listener is closed first, so the peer moves to a new port, while connections already
    // accepted stay open.
    close();
    return listen(address, 0);
}

void TestPeer::setTls(const QSslCertificate &certificate, const QSslKey &key)
{
    // These are read only in incomingConnection(), so only connections accepted afterwards speak
    // TLS.
    tlsCertificate = certificate;
    tlsKey = key;
}

QString TestPeer::base(const QString &host) const
{
    // The scheme follows whether a certificate has been set.
    return (tlsCertificate.isNull() ? QStringLiteral("http://") : QStringLiteral("https://")) + host + u':' +
           QString::number(serverPort());
}

void TestPeer::incomingConnection(qintptr descriptor)
{
    QTcpSocket *socket;
    // Overriding incomingConnection() lets the socket be a QSslSocket from the start, so the
    // server handshake begins before any bytes are read.
    if (tlsCertificate.isNull()) {
        socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
    } else {
        auto *ssl = new QSslSocket(this);
        ssl->setSocketDescriptor(descriptor);
        ssl->setLocalCertificate(tlsCertificate);
        ssl->setPrivateKey(tlsKey);
        ssl->startServerEncryption();
        socket = ssl;
    }
    // Each socket is parented to the peer and lives until the peer is destroyed, so a test can
    // still inspect it after the handler returns.
    sockets.append(socket);
    // The buffer and the flag are shared with the lambda, which outlives this call and runs once
    // for each arrival of bytes.
    auto buffer = std::make_shared<QByteArray>();
    auto handled = std::make_shared<bool>(false);
    connect(socket, &QIODevice::readyRead, this, [this, socket, buffer, handled] {
        *buffer += socket->readAll();
        if (*handled)
            return;
        const qsizetype size = completeRequest(*buffer);
        if (size < 0)
            return;
        *handled = true;
        requests.append(buffer->left(size));
        if (requestHandler)
            requestHandler(requests.last(), socket);
    });
}

bool makeCertificate(const QString &dir, const QString &name, const QString &subjectAltName,
                     QSslCertificate *certificate, QSslKey *key, QString *error)
{
    // The tool is looked up on PATH.
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (tool.isEmpty()) {
        *error = QStringLiteral("the openssl tool is not installed (scripts/deps installs it)");
        return false;
    }
    const QString certPath = dir + u'/' + name + QStringLiteral(".crt");
    const QString keyPath = dir + u'/' + name + QStringLiteral(".key");
    QProcess openssl;
    // Merging the channels puts the tool's error text into the output that the failure message
    // quotes.
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    // Requests a self-signed certificate with an unencrypted P-256 EC key, subject CN set to
    // `name`, and the given subjectAltName; -batch keeps the tool from prompting.
    openssl.start(tool, {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-batch"),
                         QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                         QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                         QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                         QStringLiteral("/CN=") + name, QStringLiteral("-addext"),
                         QStringLiteral("subjectAltName=") + subjectAltName, QStringLiteral("-keyout"),
                         keyPath, QStringLiteral("-out"), certPath});
    // Waits up to 30 seconds; a timeout, a crash and a nonzero exit code all count as failure.
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0) {
        *error = QStringLiteral("openssl failed: ") + QString::fromLocal8Bit(openssl.readAll());
        return false;
    }
    QFile certFile(certPath);
    QFile keyFile(keyPath);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read what openssl made");
        return false;
    }
    *certificate = QSslCertificate(certFile.readAll(), QSsl::Pem);
    *key = QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem);
    // Catches files that exist but do not parse.
    if (certificate->isNull() || key->isNull()) {
        *error = QStringLiteral("Qt cannot load what openssl made");
        return false;
    }
    return true;
}

namespace {

// Indexed by TestCertificates::Which.
constexpr const char *certificateNames[] = {"trusted", "othername", "untrusted"};

} // namespace

bool TestCertificates::make(QString *error)
{
    if (!dir.isValid()) {
        *error = QStringLiteral("no temporary folder for the certificates");
        return false;
    }
    // Pairs are made in enum order, each under the name certificateNames[] gives it, and stored in
    // pairs[] at the same index.
    for (const Which which : {Trusted, OtherName, Untrusted}) {
        const QString names = which == Trusted
                                  ? QStringLiteral("DNS:localhost,IP:127.0.0.1,DNS:origin.test,IP:10.77.0.2")
                              : which == OtherName ? QStringLiteral("DNS:localhost")
                                                   : QStringLiteral("DNS:localhost,IP:127.0.0.1");
        Pair &pair = pairs[which];
        if (!makeCertificate(dir.path(), QString::fromLatin1(certificateNames[which]), names,
                             &pair.certificate, &pair.key, error))
            return false;
    }
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // Only Trusted and OtherName become authorities; Untrusted stays vouched for by no one, so
    // verification of a handshake that presents it fails.
    config.addCaCertificates({pairs[Trusted].certificate, pairs[OtherName].certificate});
    // Only configurations taken from the default after this call see the new authorities.
    QSslConfiguration::setDefaultConfiguration(config);
    return true;
}

QString TestCertificates::certificateFile(Which which) const
{
    // This is the same path makeCertificate() wrote: dir/name.crt.
    return dir.filePath(QString::fromLatin1(certificateNames[which]) + QStringLiteral(".crt"));
}

QString TestCertificates::keyFile(Which which) const
{
    return dir.filePath(QString::fromLatin1(certificateNames[which]) + QStringLiteral(".key"));
}

} // namespace TestSupport
