#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTcpServer>

namespace TestSupport {

/// A scripted HTTP CONNECT proxy on 127.0.0.1 (or the address given) and a port of the system's choosing.
/// It reads each connection's CONNECT head, records it, and then either opens a tunnel to 127.0.0.1 at the
/// port given to tunnelTo() (whatever host the CONNECT names, so that a test can use a name that needs no
/// resolver) or to the address the CONNECT names (tunnelToTarget()), and passes bytes both ways, or answers
/// with the scripted refusal and closes. Like a real proxy it refuses a tunnel to itself, and its own
/// connections take no proxy from the environment.
class TestProxy : public QTcpServer
{
    Q_OBJECT
public:
    explicit TestProxy(QObject *parent = nullptr);
    explicit TestProxy(const QHostAddress &address, QObject *parent = nullptr);

    /// "http://ADDRESS:PORT", or with "user:password@" when `userInfo` is given (already encoded).
    QString address(const QString &userInfo = {}) const;

    /// Tunnel every CONNECT to 127.0.0.1:`port`.
    void tunnelTo(quint16 port) { targetPort = port; }
    /// Tunnel every CONNECT to the IP address and port it names.
    void tunnelToTarget() { toTarget = true; }
    /// Answer every CONNECT with `reply` (a whole reply head, perhaps a body) instead of a tunnel.
    void refuseWith(const QByteArray &reply) { refusal = reply; }
    /// Tunnel only a CONNECT whose Proxy-Authorization value is `value`; answer others with 407.
    void requireCredentials(const QByteArray &value) { wantedCredentials = value; }

    struct Connect
    {
        QByteArray head;          ///< the CONNECT request head as received, through its empty line
        QByteArray target;        ///< the request line's authority, "host:port"
        QByteArray authorization; ///< the Proxy-Authorization value; null when absent
    };
    QList<Connect> connects;
    /// Every byte the clients sent into their tunnels, in order.
    QByteArray tunnelled;
    /// Every byte the clients sent, CONNECT heads included.
    QByteArray received;

    /// A loopback port on which nothing listens (for a proxy that cannot be reached).
    static quint16 unusedPort();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    quint16 targetPort = 0;
    bool toTarget = false;
    QByteArray refusal;
    QByteArray wantedCredentials;
};

} // namespace TestSupport
