#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>

#include <functional>

class QTcpSocket;

namespace TestSupport {

/// The certificates of the TLS tests, made once with makeCertificate() in a folder of their own: `trusted`
/// names localhost, 127.0.0.1, origin.test (a name only a proxy resolves) and 10.77.0.2 (an address only
/// in the namespace of tests/support/with-private-network), `otherName` localhost alone
/// (trusted, but not for 127.0.0.1) and `untrusted` both, vouched for by nobody. make() adds the first two to
/// the default configuration's authorities, beside the system's, so every TLS connection the test makes from
/// then on trusts them.
class TestCertificates
{
public:
    struct Pair
    {
        QSslCertificate certificate;
        QSslKey key;
    };
    enum Which { Trusted, OtherName, Untrusted };

    /// False with `error` set when a certificate cannot be made.
    bool make(QString *error);
    const Pair &operator[](Which which) const { return pairs[which]; }
    /// The PEM files of a certificate and its key, for a peer that reads its own (openssl s_server).
    QString certificateFile(Which which) const;
    QString keyFile(Which which) const;

private:
    QTemporaryDir dir;
    Pair pairs[3];
};

/// A scripted HTTP peer on 127.0.0.1 and a port of the system's choosing. Each connection's request
/// (its header and as many body bytes as its Content-Length names) goes to the handler once, with the
/// socket to answer on; the handler writes what it likes and may close. With setTls() it speaks TLS.
class TestPeer : public QTcpServer
{
    Q_OBJECT
public:
    using Handler = std::function<void(const QByteArray &request, QTcpSocket *socket)>;

    explicit TestPeer(Handler handler = {}, QObject *parent = nullptr);

    void setHandler(Handler handler) { requestHandler = std::move(handler); }
    /// Serve TLS with this certificate and key from now on.
    void setTls(const QSslCertificate &certificate, const QSslKey &key);
    void setTls(const TestCertificates::Pair &pair) { setTls(pair.certificate, pair.key); }

    /// Listen on `address` (and a new port) instead of 127.0.0.1.
    bool listenOn(const QHostAddress &address);

    /// "http://127.0.0.1:PORT" (or https), to be followed by a path.
    QString base(const QString &host = QStringLiteral("127.0.0.1")) const;

    /// Every complete request received, in order.
    QList<QByteArray> requests;
    /// Every connection accepted, in order; they stay alive as children of the peer.
    QList<QTcpSocket *> sockets;

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    Handler requestHandler;
    QSslCertificate tlsCertificate;
    QSslKey tlsKey;
};

/// A self-signed certificate and its key, made by the openssl tool in `dir` for `subjectAltName` (for
/// example "DNS:localhost,IP:127.0.0.1"). Returns false with `error` set when the tool is missing or fails.
bool makeCertificate(const QString &dir, const QString &name, const QString &subjectAltName,
                     QSslCertificate *certificate, QSslKey *key, QString *error);

} // namespace TestSupport
