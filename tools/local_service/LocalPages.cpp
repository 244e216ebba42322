/*
 * Answers GET requests under the /pages/ prefix with fixed HTML pages and one PNG drawn in memory,
 * and serves the slow page by writing straight to the socket. reply() strips the prefix and
 * matches what is left by exact name, ending in a 404 for any other name. reply() has no branch
 * for "slow", so the caller must test drips() first and hand the socket to drip(); otherwise that
 * page is answered with 404.
 */
#include "LocalPages.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QTcpSocket>
#include <QTimer>

namespace LocalPages {

namespace {

using LocalServiceHttp::Reply;

Reply html(const QByteArray &body)
{
    // Only the content type and body are set; status and every other field keep the Reply
    // defaults.
    Reply r;
    r.contentType = "text/html; charset=utf-8";
    r.body = body;
    return r;
}

QByteArray picture()
{
    // The picture is drawn and encoded on the first call only; the function-local static then
    // hands the same bytes to every later call, including the oversized picture built from it. It
    // is 600 by 315 pixels of plain filled rectangles with no text.
    static const QByteArray png = [] {
        QImage image(600, 315, QImage::Format_RGB32);
        image.fill(QColor(0x2b, 0x6c, 0xb0));
        QPainter painter(&image);
        painter.fillRect(40, 40, 520, 235, QColor(0xf4, 0xf1, 0xea));
        painter.fillRect(70, 80, 300, 30, QColor(0x2b, 0x6c, 0xb0));
        painter.fillRect(70, 140, 440, 16, QColor(0x88, 0x88, 0x88));
        painter.fillRect(70, 170, 400, 16, QColor(0x88, 0x88, 0x88));
        painter.end();
        QByteArray out;
        QBuffer buffer(&out);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return out;
    }();
    return png;
}

} // namespace

bool drips(const LocalServiceHttp::Request &request)
{
    return request.method == "GET" && request.path == "/pages/slow";
}

std::optional<Reply> reply(const LocalServiceHttp::Request &request)
{
    // A path outside the prefix gives nullopt, so the caller goes on to its own routes.
    if (!request.path.startsWith(Prefix))
        return std::nullopt;
    // sizeof(Prefix) counts the terminating NUL, so subtracting one gives the prefix length: 7 for
    // "/pages/", which turns "/pages/full" into "full".
    const QByteArray page = request.path.sliced(sizeof(Prefix) - 1);
    // The method is checked before the page name, so any non-GET under the prefix gets 405 with
    // Allow: GET, even for a name that does not exist.
    if (request.method != "GET") {
        Reply r;
        r.status = 405;
        r.body = "method not allowed here\r\n";
        r.reason = "method not allowed here";
        r.extraHeaders = {"Allow: GET"};
        return r;
    }
    // "/pages/" itself, with nothing after the prefix, is the index of the other pages.
    if (page.isEmpty())
        return html("<!doctype html><html><head><title>Pages for link cards</title></head><body><ul>"
                    "<li><a href=\"full\">Every Open Graph tag</a></li>"
                    "<li><a href=\"plain\">No Open Graph tags</a></li>"
                    "<li><a href=\"moved\">A redirect to the first</a></li>"
                    "<li><a href=\"slow\">A page that drips slowly</a></li>"
                    "<li><a href=\"large-picture\">A picture too large for a card</a></li>"
                    "</ul></body></html>\n");
    if (page == "full")
        return html("<!doctype html><html><head><meta charset=\"utf-8\">"
                    "<title>A page with a card</title>"
                    "<meta property=\"og:title\" content=\"Caf&eacute; notes: a page with a card\">"
                    "<meta property=\"og:description\" content=\"Every Open Graph tag a card needs, with a "
                    "picture beside them.\">"
                    "<meta property=\"og:type\" content=\"article\">"
                    "<meta property=\"og:image\" content=\"/pages/picture.png\">"
                    "</head><body><h1>A page with a card</h1></body></html>\n");
    if (page == "plain")
        return html("<!doctype html><html><head><title>A page without Open Graph</title>"
                    "<meta name=\"description\" content=\"Only its title and description.\"></head>"
                    "<body><p>Plain.</p></body></html>\n");
    if (page == "moved") {
        // The Location is a path only, so the client must resolve it against the address it asked.
        Reply r = html("<a href=\"/pages/full\">Moved</a>\n");
        r.status = 302;
        r.extraHeaders = {"Location: /pages/full"};
        return r;
    }
    if (page == "large-picture")
        return html("<!doctype html><html><head><title>A picture too large</title>"
                    "<meta property=\"og:image\" content=\"/pages/large.png\"></head><body></body></html>\n");
    if (page == "picture.png") {
        Reply r;
        r.contentType = "image/png";
        r.body = picture();
        return r;
    }
    if (page == "large.png") {
        // More than a card's picture may be: refused as it arrives, never decoded.
        Reply r;
        r.contentType = "image/png";
        // 6 << 20 adds 6,291,456 zero bytes after a whole PNG, so the body starts as a valid
        // picture but is far larger than it.
        r.body = picture() + QByteArray(6 << 20, '\0');
        return r;
    }
    Reply r = html("<!doctype html><title>Not found</title>\n");
    r.status = 404;
    r.reason = "no such page";
    return r;
}

void drip(QTcpSocket *socket)
{
    // HTTP/1.0 with no Content-Length: the body ends only when the connection closes.
    socket->write("HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                  "\r\n<!doctype html><html><head><title>A slow page</title>");
    // The timer is a child of the socket and the lambda's context is the socket, so both go away
    // with it and no tick can reach a deleted socket.
    auto *timer = new QTimer(socket);
    QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, count = 0]() mutable {
        // The 301st tick ends the page: 300 spaces at 200 ms each take 60 seconds.
        if (++count > 300) {
            timer->stop();
            socket->write("</head><body></body></html>\n");
            socket->disconnectFromHost();
            return;
        }
        socket->write(" ");
    });
    timer->start(200);
}

} // namespace LocalPages
