#pragma once

#include <QSslConfiguration>
#include <QTcpServer>

/// The service's listening socket: plain TCP, or TLS once setTls() has been given a certificate and key.
/// A TLS connection becomes pending only when its handshake has completed, so the service reads
/// decrypted requests from it as from a plain socket; one that fails or stalls its handshake is dropped.
class TlsListener : public QTcpServer
{
    Q_OBJECT
public:
    using QTcpServer::QTcpServer;

    void setTls(const QSslConfiguration &config) { tls = config; }
    bool isTls() const { return !tls.localCertificate().isNull(); }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QSslConfiguration tls;
};
