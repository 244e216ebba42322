// The window and its client against a misbehaving peer on loopback. Every fault is met twice: by a post
// from a logged-in window, and by a new login whose access token is asked of the peer. Each run checks
// the same things: exactly one completion, the status and ending the fault calls for, the exchange let go,
// the credential file byte for byte as before unless a login is taken, and a failed post's text back in
// the input line. Under the sanitizer build the same runs show that no fault leaks or corrupts memory.
#include "CredentialStore.h"
#include "HttpCli.h"
#include "HttpReply.h"
#include "ScopedHome.h"
#include "ShellOpen.h"
#include "TestPeer.h"
#include "TwitMain.h"
#include "TwitterLib.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

using TestSupport::ScopedHome;
using TestSupport::TestPeer;

namespace {

using Error = THttpCli::Error;

// How the peer misbehaves.
enum class Peer {
    Refused,   // nothing listens
    Close,     // writes the reply and closes
    KeepOpen,  // writes the reply and keeps the connection open
    Reset,     // writes the reply and resets the connection (RST)
    Trickle,   // writes the first bytes of the reply one every 100 ms, then the rest, and closes
    Endless,   // writes the reply and then a byte every 100 ms for ever
    Silent,    // takes the request and never answers
    Stream,    // writes the reply, then 50 MB of body as fast as the connection takes it, and closes
    Untrusted, // speaks TLS with a certificate nobody vouches for, then as Close
    WrongName, // speaks TLS with a trusted certificate for another host name, then as Close
};

constexpr int TrickledBytes = 20;
constexpr qint64 StreamBytes = 50 * 1000 * 1000;

struct Fault
{
    const char *name;
    Peer peer;
    // "{body}" stands for the reply body the flow expects, "{length}" for its length, "{length+50}" and
    // "{length-5}" for lengths that do not match, "{hex-5}" for the latter in hexadecimal.
    QByteArray reply;
    Error error;   // how the exchange ends; NoError: with a body
    int status;    // LastHttpStatus after the completion
    bool succeeds; // the post is sent, the login taken
    bool readOnly; // the credential folder is read-only when the reply arrives
};

const QByteArray okHead = "HTTP/1.0 200 OK\r\nContent-Length: {length}\r\n\r\n";
const QByteArray chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

QByteArray manyHeaderLines(int lines)
{
    QByteArray head = "HTTP/1.0 200 OK\r\n";
    for (int i = 0; i < lines - 1; ++i)
        head += "X: y\r\n";
    return head + "Content-Length: {length}\r\n\r\n{body}";
}

// The rows. The status of an ending without a body is the reply's when one was read and it was not 200,
// otherwise 0. A body cut short of its length or its last chunk by the close or a reset is no reply.
const Fault faultRows[] = {
    {"refused", Peer::Refused, "", Error::ConnectionRefused, 0, false, false},
    {"reset-in-head", Peer::Reset, "HTTP/1.0 200 OK\r\nContent-Le", Error::ConnectionLost, 0, false, false},
    {"reset-before-body", Peer::Reset, okHead, Error::ConnectionLost, 0, false, false},
    {"reset-in-body", Peer::Reset, "HTTP/1.0 200 OK\r\nContent-Length: {length+50}\r\n\r\n{body}",
     Error::ConnectionLost, 0, false, false},
    {"reset-in-body-503", Peer::Reset, "HTTP/1.0 503 Busy\r\nContent-Length: {length+50}\r\n\r\n{body}",
     Error::ConnectionLost, 503, false, false},
    {"reset-in-chunked-body", Peer::Reset, chunkedHead + "FFFF\r\n{body}", Error::ConnectionLost, 0, false,
     false},
    {"byte-every-100ms-for-ever", Peer::Endless, "HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n",
     Error::Timeout, 0, false, false},
    {"byte-every-100ms", Peer::Trickle, okHead + "{body}", Error::NoError, 200, true, false},
    {"never-answers", Peer::Silent, "", Error::Timeout, 0, false, false},
    {"50mb-length", Peer::Stream, "HTTP/1.0 200 OK\r\nContent-Length: 50000000\r\n\r\n", Error::ReplyTooLarge,
     0, false, false},
    {"50mb-until-close", Peer::Stream, "HTTP/1.0 200 OK\r\n\r\n", Error::ReplyTooLarge, 0, false, false},
    {"50mb-one-chunk", Peer::Stream, chunkedHead + "2FAF080\r\n", Error::ReplyTooLarge, 0, false, false},
    {"50mb-error-page", Peer::Stream, "HTTP/1.0 500 Oops\r\n\r\n", Error::ReplyTooLarge, 500, false, false},
    {"10000-header-lines", Peer::Close, manyHeaderLines(10000), Error::MalformedReply, 0, false, false},
    {"9999-header-lines", Peer::Close, manyHeaderLines(9999), Error::NoError, 200, true, false},
    {"status-line-letters", Peer::Close, "HTTP/1.0 2OO OK\r\n\r\n{body}", Error::MalformedReply, 0, false,
     false},
    {"status-line-nul", Peer::Close, QByteArray("HTTP/1.0 200 O\0K\r\n\r\n{body}", 26), Error::MalformedReply,
     0, false, false},
    {"status-line-endless", Peer::Close, "HTTP/1.0 200 " + QByteArray(Vaziv::Http::MaxStatusLineBytes, 'x'),
     Error::MalformedReply, 0, false, false},
    {"length-larger", Peer::Close, "HTTP/1.0 200 OK\r\nContent-Length: {length+50}\r\n\r\n{body}",
     Error::ConnectionLost, 0, false, false},
    {"until-close", Peer::Close, "HTTP/1.0 200 OK\r\n\r\n{body}", Error::NoError, 200, true, false},
    {"length-larger-kept-open", Peer::KeepOpen,
     "HTTP/1.0 200 OK\r\nContent-Length: {length+50}\r\n\r\n{body}", Error::Timeout, 0, false, false},
    {"length-smaller", Peer::Close, "HTTP/1.0 200 OK\r\nContent-Length: {length-5}\r\n\r\n{body}",
     Error::NoError, 200, true, false},
    {"lengths-disagree", Peer::Close,
     "HTTP/1.0 200 OK\r\nContent-Length: {length}\r\nContent-Length: 5\r\n\r\n{body}", Error::MalformedReply,
     0, false, false},
    {"chunk-size-not-hex", Peer::Close, chunkedHead + "zz\r\n{body}\r\n0\r\n\r\n", Error::MalformedReply, 0,
     false, false},
    {"chunk-size-negative", Peer::Close, chunkedHead + "-5\r\n{body}\r\n0\r\n\r\n", Error::MalformedReply, 0,
     false, false},
    {"chunk-size-16-digits", Peer::Close, chunkedHead + "1000000000000000\r\n{body}\r\n0\r\n\r\n",
     Error::MalformedReply, 0, false, false},
    {"chunk-size-smaller", Peer::Close, chunkedHead + "{hex-5}\r\n{body}\r\n0\r\n\r\n", Error::MalformedReply,
     0, false, false},
    {"chunk-size-larger", Peer::Close, chunkedHead + "FFFF\r\n{body}", Error::ConnectionLost, 0, false,
     false},
    {"chunked-last-chunk-kept-open", Peer::KeepOpen, chunkedHead + "{hex}\r\n{body}\r\n0\r\n", Error::NoError,
     200, true, false},
    // No redirect is followed, and no Location line makes a refusal a success.
    {"redirect", Peer::Close, "HTTP/1.0 302 Found\r\nLocation: /again\r\n\r\n", Error::NoBody, 302, false,
     false},
    {"401-with-location", Peer::Close, "HTTP/1.0 401 Unauthorized\r\nLocation: /again\r\n\r\n", Error::NoBody,
     401, false, false},
    {"tls-untrusted", Peer::Untrusted, okHead + "{body}", Error::TlsFailed, 0, false, false},
    {"tls-wrong-name", Peer::WrongName, okHead + "{body}", Error::TlsFailed, 0, false, false},
    {"read-only-folder", Peer::Close, okHead + "{body}", Error::NoError, 200, true, true},
};

const QByteArray postBody = "<status><id>1</id><text>sent</text></status>";
const QByteArray accessBody = "oauth_token=ac&oauth_token_secret=acs&user_id=42&screen_name=someone";
const QByteArray requestTokenReply = "HTTP/1.0 200 OK\r\nContent-Length: 67\r\n\r\n"
                                     "oauth_token=rq&oauth_token_secret=rqs&oauth_callback_confirmed=true";
const QByteArray storedLogin = "old-token\r\nold-secret\r\n";
const QString postText = QStringLiteral("nothing I type is lost");

QByteArray replyFor(const Fault &fault, const QByteArray &body)
{
    QByteArray reply = fault.reply;
    reply.replace("{length+50}", QByteArray::number(body.size() + 50));
    reply.replace("{length-5}", QByteArray::number(body.size() - 5));
    reply.replace("{hex-5}", QByteArray::number(body.size() - 5, 16));
    reply.replace("{hex}", QByteArray::number(body.size(), 16));
    reply.replace("{length}", QByteArray::number(body.size()));
    reply.replace("{body}", body);
    return reply;
}

// Ends the connection with a reset rather than a close: with a zero linger time the kernel drops the
// connection at once and tells the client so. What was written before has been handed to the kernel.
void reset(QTcpSocket *socket)
{
    socket->flush();
    const linger abortive{1, 0};
    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    socket->abort();
}

// Sends `total` bytes of body after the reply, a megabyte at a time as the connection drains, so that the
// peer never holds the whole of it.
void stream(QTcpSocket *socket, qint64 total)
{
    static const QByteArray piece(1 << 20, 'x');
    auto sent = std::make_shared<qint64>(0);
    const auto more = [socket, sent, total] {
        while (socket->state() == QAbstractSocket::ConnectedState && *sent < total &&
               socket->bytesToWrite() < 2 * piece.size()) {
            const qint64 n = qMin<qint64>(piece.size(), total - *sent);
            socket->write(piece.constData(), n);
            *sent += n;
        }
        if (*sent == total)
            socket->disconnectFromHost();
    };
    QObject::connect(socket, &QIODevice::bytesWritten, socket, more);
    more();
}

void answer(const Fault &fault, const QByteArray &reply, QTcpSocket *socket)
{
    switch (fault.peer) {
    case Peer::Refused:
    case Peer::Silent:
        return;
    case Peer::Close:
    case Peer::Untrusted:
    case Peer::WrongName:
        socket->write(reply);
        socket->disconnectFromHost();
        return;
    case Peer::KeepOpen:
        socket->write(reply);
        return;
    case Peer::Reset:
        socket->write(reply);
        reset(socket);
        return;
    case Peer::Stream:
        socket->write(reply);
        stream(socket, StreamBytes);
        return;
    case Peer::Endless: {
        socket->write(reply);
        auto *timer = new QTimer(socket);
        QObject::connect(timer, &QTimer::timeout, socket, [socket] { socket->write("x"); });
        timer->start(100);
        return;
    }
    case Peer::Trickle: {
        auto *timer = new QTimer(socket);
        auto sent = std::make_shared<qsizetype>(0);
        QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, sent, reply] {
            if (*sent < TrickledBytes) {
                socket->write(reply.mid((*sent)++, 1));
                return;
            }
            timer->stop();
            socket->write(reply.mid(*sent));
            socket->disconnectFromHost();
        });
        timer->start(100);
        return;
    }
    }
}

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(no file)");
}

// A folder nobody may write into while it lives. Root writes through the mode bits, so for root the folder
// is made immutable as well, which binds root too; where neither takes, writable() says so.
class ReadOnlyFolder
{
public:
    explicit ReadOnlyFolder(const QString &path)
        : folder(QFile::encodeName(path))
    {
        ::chmod(folder.constData(), 0500);
        if (writable())
            immutable = setImmutable(true);
    }
    ~ReadOnlyFolder()
    {
        if (immutable)
            setImmutable(false);
        ::chmod(folder.constData(), 0700);
    }
    ReadOnlyFolder(const ReadOnlyFolder &) = delete;
    ReadOnlyFolder &operator=(const ReadOnlyFolder &) = delete;

    bool writable() const
    {
        const QByteArray probe = folder + "/probe";
        const int fd = ::open(probe.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        ::close(fd);
        ::unlink(probe.constData());
        return true;
    }

private:
    bool setImmutable(bool on) const
    {
        const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

    QByteArray folder;
    bool immutable = false;
};

} // namespace

class tst_FaultMatrix : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void faults_data();
    void faults();

private:
    QTemporaryDir certDir;
    QSslCertificate untrustedCert, otherNameCert;
    QSslKey untrustedKey, otherNameKey;
};

void tst_FaultMatrix::initTestCase()
{
    qputenv("VAZIV_CONSUMER_KEY", "AbCdEfGhIjKlMnOpQrStUv");
    qputenv("VAZIV_CONSUMER_SECRET", "0123456789abcdefghijABCDEFGHIJ0123456789xyz");
    // The authorization page is never opened in a browser from here.
    Vaziv::setShellOpenHandler([](const QString &) {});

    QVERIFY(certDir.isValid());
    QString error;
    QVERIFY2(TestSupport::makeCertificate(certDir.path(), QStringLiteral("untrusted"),
                                          QStringLiteral("DNS:localhost,IP:127.0.0.1"), &untrustedCert,
                                          &untrustedKey, &error),
             qPrintable(error));
    QVERIFY2(TestSupport::makeCertificate(certDir.path(), QStringLiteral("othername"),
                                          QStringLiteral("DNS:localhost"), &otherNameCert, &otherNameKey,
                                          &error),
             qPrintable(error));
    // Trusted beside the system's authorities: the certificate for the other name only.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates({otherNameCert});
    QSslConfiguration::setDefaultConfiguration(config);
}

void tst_FaultMatrix::faults_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<bool>("login"); // else a post
    for (int row = 0; row < int(std::size(faultRows)); ++row) {
        QTest::addRow("post/%s", faultRows[row].name) << row << false;
        QTest::addRow("login/%s", faultRows[row].name) << row << true;
    }
}

void tst_FaultMatrix::faults()
{
    QFETCH(int, row);
    QFETCH(bool, login);
    const Fault &fault = faultRows[row];

    ScopedHome home;
    QVERIFY(home.isValid());
    const QString folder = home.configHome() + QStringLiteral("/Vaziv");
    const QString path = folder + QStringLiteral("/twitsettings");
    QVERIFY(QDir().mkpath(folder));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(storedLogin);
    }

    const QByteArray reply = replyFor(fault, login ? accessBody : postBody);
    TestPeer peer([&fault, reply](const QByteArray &, QTcpSocket *socket) { answer(fault, reply, socket); });
    if (fault.peer == Peer::Untrusted)
        peer.setTls(untrustedCert, untrustedKey);
    else if (fault.peer == Peer::WrongName)
        peer.setTls(otherNameCert, otherNameKey);
    QString base = peer.base();
    if (fault.peer == Peer::Refused) {
        base = QStringLiteral("http://127.0.0.1:") + QString::number(peer.serverPort());
        peer.close();
    }
    TestPeer tokenPeer([](const QByteArray &, QTcpSocket *socket) {
        socket->write(requestTokenReply);
        socket->disconnectFromHost();
    });

    TPirlMain w;
    QVERIFY(LoggedIn);
    QVERIFY(Client);
    // The plain secret is sealed as the window reads it; from then on the file must stay as it is.
    const QByteArray sealed = fileBytes(path);
    QVERIFY(sealed.startsWith("old-token\r\n{") && !sealed.contains("old-secret"));
    // Short enough that the silent rows end quickly, long enough for a byte every 100 ms on a busy machine.
    Client->setExchangeTimeout(1500);
    // Long enough for the slowest row that succeeds, a byte every 100 ms for 20 bytes.
    Client->setExchangeDeadline(8000);
    if (login) {
        Client->URLRequestToken = tokenPeer.base() + QStringLiteral("/oauth/request_token");
        QTest::mouseClick(w.JvSpeedButton2, Qt::LeftButton);
        QTRY_COMPARE(w.FlatEdit1->text(), QStringLiteral("Enter PIN here and click on Send button"));
        QVERIFY(!LoggedIn);
        Client->URLRequestAccess = base + QStringLiteral("/oauth/access_token");
        w.FlatEdit1->setText(QStringLiteral("1234"));
    } else {
        Client->URLTwit = base + QStringLiteral("/1/statuses/update.xml");
        w.FlatEdit1->setText(postText);
    }

    std::unique_ptr<ReadOnlyFolder> readOnly;
    if (fault.readOnly) {
        readOnly = std::make_unique<ReadOnlyFolder>(folder);
        if (readOnly->writable())
            QSKIP("cannot make a folder read-only here");
    }

    QSignalSpy reqDone(Client, &TwitterCli::reqDone);
    QTest::mouseClick(w.JvSpeedButton1, Qt::LeftButton);
    QVERIFY(Client->HTTPClient);
    QPointer<THttpCli> exchange = Client->HTTPClient;
    QSignalSpy docEnd(exchange.data(), &THttpCli::OnDocEnd);
    QSignalSpy requestDone(exchange.data(), &THttpCli::OnRequestDone);

    QVERIFY2(reqDone.wait(30000), "no completion");
    QTest::qWait(100); // and nothing more follows
    QCOMPARE(reqDone.count(), 1);
    QVERIFY(!Client->HTTPClient);
    QTRY_VERIFY(!exchange);
    const Error ending = requestDone.isEmpty() ? Error::NoError : requestDone.first().at(1).value<Error>();
    QCOMPARE(ending, fault.error);
    QCOMPARE(docEnd.count(), fault.error == Error::NoError ? 1 : 0);
    QCOMPARE(Client->LastHttpStatus, fault.status);
    if (fault.error != Error::NoError)
        QVERIFY2(Client->ResultStrings.value(0).startsWith(QStringLiteral("ERROR ")),
                 qPrintable(Client->ResultStrings.value(0)));
    if (fault.peer == Peer::Untrusted || fault.peer == Peer::WrongName)
        QVERIFY(peer.requests.isEmpty());
    if (fault.peer != Peer::Refused && fault.peer != Peer::Untrusted && fault.peer != Peer::WrongName)
        QCOMPARE(peer.requests.size(), 1);

    const QString failed = QStringLiteral("Error communicating with Twitter.");
    if (!login) {
        QCOMPARE(fileBytes(path), sealed);
        QVERIFY(LoggedIn);
        if (fault.succeeds) {
            QCOMPARE(w.Label1->text(), QStringLiteral("Message sent."));
            QCOMPARE(w.FlatEdit1->text(), QString());
        } else {
            QCOMPARE(w.Label1->text(), failed);
            QCOMPARE(w.FlatEdit1->text(), postText);
        }
        return;
    }

    if (!fault.succeeds) {
        QVERIFY(!LoggedIn);
        QCOMPARE(w.Label1->text(), failed);
        QCOMPARE(fileBytes(path), sealed);
        return;
    }
    // The login is taken for this run, and kept on disk unless the folder refuses it.
    QVERIFY(LoggedIn);
    QCOMPARE(w.Label1->text(), QStringLiteral("Ready to send."));
    QCOMPARE(Client->AccessToken, QStringLiteral("ac"));
    QCOMPARE(Client->AccessTokenSecret, QStringLiteral("acs"));
    auto *warning = w.findChild<QMessageBox *>(QStringLiteral("SaveFailedMessage"));
    if (fault.readOnly) {
        QVERIFY(warning);
        QVERIFY2(warning->text().contains(path), qPrintable(warning->text()));
        QCOMPARE(fileBytes(path), sealed);
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("twitsettings")});
        return;
    }
    QVERIFY(!warning);
    const StoredLogin stored = LoadSettings();
    QCOMPARE(stored.token, QStringLiteral("ac"));
    QCOMPARE(stored.tokenSecret, QStringLiteral("acs"));
}

QTEST_MAIN(tst_FaultMatrix)
#include "tst_faultmatrix.moc"
