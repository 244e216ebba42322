#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <memory>

/// The service's TLS mode: a listener on 127.0.0.1 that ends TLS and passes each connection's bytes on
/// to the plain service at another loopback port. It speaks TLS with OpenSSL itself, with one context for
/// all connections, so that a client can resume its session on a later connection (by session ID or
/// ticket), as a production server lets it; a context per connection would forget every session.
/// Like the plain service it holds at most 64 connections, and when all are taken, the one that has waited
/// longest without passing anything on is closed to make room.
class TlsFront : public QObject
{
    Q_OBJECT
public:
    explicit TlsFront(QObject *parent = nullptr);
    ~TlsFront() override;

    /// Loads the PEM certificate chain and its unencrypted PEM key; false with `error` set when they
    /// cannot be used.
    bool setCertificate(const QString &certPath, const QString &keyPath, QString *error);
    /// Listens on 127.0.0.1 at `port` (0 picks one) for connections to pass on to `backendPort`.
    bool listen(quint16 port, quint16 backendPort, QString *error);
    quint16 serverPort() const { return server.serverPort(); }

private:
    struct Link;
    void accept();

    QTcpServer server;
    quint16 backend = 0;
    QList<Link *> links; // open, oldest first
    struct Context;
    std::unique_ptr<Context> context;
};
