/*
 * Reads what a web page's head says about itself for a link card, and picks the link a post's text
 * should carry. readPageMetadata() cuts the bytes at headEnd() and MaxPageBytes, and strips
 * script, style and comment text with withoutRawText(). It parses the rest with libxml2's
 * recovering HTML parser and walks the tree into a Found, where the first value of each kind wins.
 * Open Graph values then take precedence over <title> and the description meta, and foldText()
 * cuts them to size. charsetOf() and parserEncoding() turn a Content-Type charset into the
 * encoding libxml2 is told to use.
 */
#include "LinkCard.h"

#include "BlueskyText.h"

#include <QTextBoundaryFinder>

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <memory>
#include <mutex>

namespace Vaziv::Bluesky {

namespace {

// libxml2 reports what it recovers from through its global handlers as well as through the context; a
// page's faults are the page's business and never reach the program's output.
void ignoreMessage(void *, const char *, ...) {}
void ignoreError(void *, xmlErrorPtr) {}

// xmlInitParser runs once for all callers, while the two handlers are installed on every call,
// before each parse.
void quietParser()
{
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
    xmlSetGenericErrorFunc(nullptr, ignoreMessage);
    xmlSetStructuredErrorFunc(nullptr, ignoreError);
}

// HTML names are case-insensitive, so <TITLE> and <Meta> match; nodes that are not elements never
// match.
bool named(const xmlNode *node, const char *name)
{
    return node->type == XML_ELEMENT_NODE && node->name &&
           xmlStrcasecmp(node->name, reinterpret_cast<const xmlChar *>(name)) == 0;
}

// Takes the first attribute of this name, in any case. A missing attribute gives an empty string,
// which callers treat as absent.
QString attribute(const xmlNode *node, const char *name)
{
    for (const xmlAttr *a = node->properties; a; a = a->next) {
        if (!a->name || xmlStrcasecmp(a->name, reinterpret_cast<const xmlChar *>(name)) != 0)
            continue;
        xmlChar *value = xmlNodeListGetString(node->doc, a->children, 1);
        const QString s = QString::fromUtf8(reinterpret_cast<const char *>(value));
        xmlFree(value);
        return s;
    }
    return {};
}

// Gathers all text under the node, so a <title> with entities or markup inside still gives plain
// text.
QString textOf(const xmlNode *node)
{
    xmlChar *value = xmlNodeGetContent(node);
    const QString s = QString::fromUtf8(reinterpret_cast<const char *>(value));
    xmlFree(value);
    return s;
}

// Candidates in document order, one slot per kind of value.
struct Found
{
    QString ogTitle, ogDescription, ogImage, ogImageUrl, title, description;
};

void keepFirst(QString &slot, const QString &value)
{
    // A blank value leaves the slot open, so an empty <title> lets a later one fill it.
    if (slot.isEmpty())
        slot = value.trimmed();
}

// Elements of the head, wherever the parser put them: a stray tag before <head> can move them under an
// implied <body>. An <svg>'s own <title> names a drawing, not the page.
void walk(const xmlNode *node, Found &found, int depth)
{
    // Siblings are iterated and children recursed into, so elements are met in document order.
    for (; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        // These subtrees are skipped whole, so no <title> or <meta> inside them is taken.
        if (named(node, "svg") || named(node, "math") || named(node, "template"))
            continue;
        if (named(node, "title")) {
            keepFirst(found.title, textOf(node));
            continue;
        }
        if (named(node, "meta")) {
            const QString content = attribute(node, "content");
            // A meta with blank content is dropped before its key is read, so it cannot take a
            // slot.
            if (content.trimmed().isEmpty())
                continue;
            // Open Graph names its properties with "property"; many pages put them in "name" instead.
            QString key = attribute(node, "property").trimmed().toLower();
            if (key.isEmpty())
                key = attribute(node, "name").trimmed().toLower();
            // Keys are compared lowercased, so OG:Title matches; any other key, such as
            // twitter:title, is ignored.
            if (key == u"og:title")
                keepFirst(found.ogTitle, content);
            else if (key == u"og:description")
                keepFirst(found.ogDescription, content);
            else if (key == u"og:image")
                keepFirst(found.ogImage, content);
            else if (key == u"og:image:url" || key == u"og:image:secure_url")
                keepFirst(found.ogImageUrl, content);
            else if (key == u"description")
                keepFirst(found.description, content);
            // A title or meta is not descended into; the walk goes on with its next sibling.
            continue;
        }
        // Deep nesting is no head a page means to show; it only costs stack.
        if (depth < 64)
            walk(node->children, found, depth + 1);
    }
}

// Only lower-case letters are listed because charsetOf() lowercases before checking.
bool charsetLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
}

// Browsers read the Latin-1 and ASCII labels as windows-1252, whose 0x80-0x9F are letters, not controls.
QByteArray parserEncoding(QByteArrayView charset)
{
    // A label not in the list is passed on lowercased, for libxml2 to recognise or not.
    const QByteArray c = charset.toByteArray().toLower();
    if (c == "iso-8859-1" || c == "latin1" || c == "l1" || c == "iso8859-1" || c == "us-ascii" ||
        c == "ascii" || c == "iso_8859-1")
        return "windows-1252";
    return c;
}

// A tag matches only when '>', white space or '/' follows its name, so "<scripts" does not count.
// A name that runs to the buffer's end never matches.
bool tagAt(QByteArrayView html, qsizetype at, QByteArrayView tag)
{
    const qsizetype after = at + tag.size();
    if (after >= html.size() || html.sliced(at, tag.size()).compare(tag, Qt::CaseInsensitive) != 0)
        return false;
    const char c = html.at(after);
    return c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/';
}

// The head without what the parser would only walk past: the text of its scripts and style sheets (which
// ends where "</script" or "</style" begins, as the HTML tokenizer ends it) and its comments. A head that is
// mostly an inline script is read in a fraction of the time, and what a card needs is never in them.
QByteArray withoutRawText(QByteArrayView html)
{
    QByteArray out;
    out.reserve(html.size());
    qsizetype copied = 0;
    // After a skip, at is set just before skipTo, so the next search starts there; the text
    // between copied and skipFrom is kept.
    for (qsizetype at = html.indexOf('<'); at >= 0 && at < html.size(); at = html.indexOf('<', at + 1)) {
        qsizetype skipFrom = -1;
        qsizetype skipTo = -1;
        // A comment goes with its markers, and an unclosed one takes everything after it.
        if (html.sliced(at).startsWith("<!--")) {
            skipFrom = at;
            const qsizetype end = html.indexOf("-->", at + 4);
            skipTo = end < 0 ? html.size() : end + 3;
        } else {
            QByteArrayView close;
            if (tagAt(html, at, "<script"))
                close = "</script";
            else if (tagAt(html, at, "<style"))
                close = "</style";
            if (close.isEmpty())
                continue;
            // The opening tag is kept, so the element stays in the tree, and only its content is
            // dropped. Without a '>', the rest is copied untouched.
            const qsizetype gt = html.indexOf('>', at);
            if (gt < 0)
                break;
            skipFrom = gt + 1;
            skipTo = html.size();
            // The content ends at the first "</script" or "</style" followed by a delimiter,
            // whatever quotes precede it. With none, everything to the end is dropped.
            for (qsizetype lt = html.indexOf('<', skipFrom); lt >= 0; lt = html.indexOf('<', lt + 1)) {
                if (tagAt(html, lt, close)) {
                    skipTo = lt;
                    break;
                }
            }
        }
        // For example, "<script>x()</script><title>T" keeps "<script>" and then
        // "</script><title>T".
        out.append(html.sliced(copied, skipFrom - copied));
        copied = skipTo;
        at = skipTo - 1;
    }
    out.append(html.sliced(qMin(copied, html.size())));
    return out;
}

} // namespace

// Returns a plain address found before the first link facet if there is one, otherwise that
// facet's value, otherwise empty.
QString firstLink(const QString &text)
{
    QString found;
    qsizetype foundAt = -1;
    for (const Facet &f : findFacets(text)) {
        if (f.kind == Facet::Kind::Link) {
            found = f.value;
            foundAt = QString::fromUtf8(text.toUtf8().left(f.byteStart)).size();
            break;
        }
    }
    // An address with its scheme, up to the next white space, without the punctuation a sentence ends in.
    for (qsizetype at = 0; at < text.size(); ++at) {
        // With no link facet, foundAt stays -1 and the whole text is scanned.
        if (foundAt >= 0 && at >= foundAt)
            break;
        if (at > 0 && !text.at(at - 1).isSpace() && text.at(at - 1) != u'(' && text.at(at - 1) != u'<')
            continue;
        const QStringView rest = QStringView(text).sliced(at);
        if (!rest.startsWith(u"http://", Qt::CaseInsensitive) &&
            !rest.startsWith(u"https://", Qt::CaseInsensitive))
            continue;
        qsizetype end = at;
        while (end < text.size() && !text.at(end).isSpace())
            ++end;
        QString link = text.mid(at, end - at);
        while (!link.isEmpty() && QStringView(u".,;:!?)>'\"").contains(link.back()))
            link.chop(1);
        const QUrl url(link, QUrl::StrictMode);
        if (url.isValid() && !url.host().isEmpty())
            return link;
    }
    return found;
}

QString foldText(const QString &text, int maxGraphemes)
{
    // Controls other than white space have no place on a card.
    QString s = text;
    // Controls that are white space survive, so a tab or newline becomes a single space through
    // simplified().
    s.removeIf([](QChar c) { return c.category() == QChar::Other_Control && !c.isSpace(); });
    s = s.simplified();
    // Every grapheme is at least one UTF-16 unit, so text this short cannot exceed the limit.
    if (s.size() <= maxGraphemes)
        return s;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, s);
    qsizetype end = 0;
    // Each step moves to the end of one more grapheme. The text is cut after the maxGraphemes-th,
    // say the 300th for a title, so no surrogate pair or combining mark is split. Text that runs
    // out first is returned whole.
    for (int n = 0; n < maxGraphemes; ++n) {
        const qsizetype next = graphemes.toNextBoundary();
        if (next < 0)
            return s;
        end = next;
    }
    // trimmed() drops a space left at the cut.
    return s.left(end).trimmed();
}

qsizetype headEnd(QByteArrayView html)
{
    static constexpr QByteArrayView closeHead("</head");
    static constexpr QByteArrayView openBody("<body");
    // Finds the first '<' that starts the tag and is followed by a delimiter. A match that reaches
    // the buffer's end gives -1, since bytes still to come could make it another tag.
    auto find = [html](QByteArrayView tag) -> qsizetype {
        for (qsizetype from = 0;;) {
            const qsizetype at = html.indexOf('<', from);
            if (at < 0 || at + tag.size() > html.size())
                return -1;
            if (html.sliced(at, tag.size()).compare(tag, Qt::CaseInsensitive) == 0) {
                const qsizetype after = at + tag.size();
                // "</header>" and "<bodyguard>" are other tags.
                if (after < html.size()) {
                    const char c = html.at(after);
                    if (c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/')
                        return at;
                } else {
                    return -1;
                }
            }
            from = at + 1;
        }
    };
    const qsizetype close = find(closeHead);
    const qsizetype body = find(openBody);
    qsizetype at = close;
    // Whichever of "</head" and "<body" comes first ends the head: "<head><title>T</title><body>"
    // ends after the '>' of <body>.
    if (body >= 0 && (close < 0 || body < close))
        at = body;
    if (at < 0)
        return -1;
    const qsizetype gt = html.indexOf('>', at);
    // Until the tag's '>' has arrived, the head is not known to end.
    return gt < 0 ? -1 : gt + 1;
}

QByteArray charsetOf(QByteArrayView contentType)
{
    // Lowercased first, so the result is lower case and charsetLetter() need only accept
    // lower-case letters.
    const QByteArray value = contentType.toByteArray().toLower();
    const qsizetype at = value.indexOf("charset=");
    if (at < 0)
        return {};
    QByteArray name = value.mid(at + 8).trimmed();
    const qsizetype semicolon = name.indexOf(';');
    if (semicolon >= 0)
        name.truncate(semicolon);
    name = name.trimmed();
    // "text/html; Charset=\"ISO-8859-1\"; x=y" gives "iso-8859-1" after the cut at ';' and the
    // quotes are stripped.
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
        name = name.mid(1, name.size() - 2);
    // An empty, overlong or oddly lettered name gives empty, which leaves the page's own
    // declaration to decide.
    if (name.isEmpty() || name.size() > 40)
        return {};
    for (const char c : std::as_const(name))
        if (!charsetLetter(c))
            return {};
    return name;
}

PageMetadata readPageMetadata(QByteArrayView html, const QUrl &pageUrl, QByteArrayView charset)
{
    PageMetadata meta;
    // Without a head end, all that arrived is read, up to MaxPageBytes.
    const qsizetype end = headEnd(html);
    QByteArrayView head = end < 0 ? html : html.first(end);
    if (head.size() > MaxPageBytes)
        head = head.first(MaxPageBytes);
    if (head.isEmpty())
        return meta;
    // bare is no longer than MaxPageBytes, so its size fits the int libxml2 takes.
    const QByteArray bare = withoutRawText(head);
    quietParser();
    const QByteArray encoding = charset.isEmpty() ? QByteArray() : parserEncoding(charset);
    // NONET keeps the parser off the network, RECOVER builds a tree from broken markup, and the
    // other two options silence its reports. xmlFreeDoc frees the document when doc goes out of
    // scope.
    const std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(
        htmlReadMemory(bare.constData(), int(bare.size()), nullptr,
                       encoding.isEmpty() ? nullptr : encoding.constData(),
                       HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_RECOVER),
        xmlFreeDoc);
    if (!doc)
        return meta;
    Found found;
    walk(xmlDocGetRootElement(doc.get()), found, 0);

    // og:title wins over <title>, og:description over the description meta, and og:image over
    // og:image:url or secure_url.
    meta.title = foldText(found.ogTitle.isEmpty() ? found.title : found.ogTitle, MaxCardTitle);
    meta.description =
        foldText(found.ogDescription.isEmpty() ? found.description : found.ogDescription, MaxCardDescription);
    const QString image = found.ogImage.isEmpty() ? found.ogImageUrl : found.ogImage;
    if (!image.isEmpty()) {
        const QUrl url = pageUrl.resolved(QUrl(image, QUrl::TolerantMode));
        if (url.isValid() && (url.scheme() == u"https" || url.scheme() == u"http") && !url.host().isEmpty() &&
            url.userInfo().isEmpty())
            meta.image = url.adjusted(QUrl::RemoveFragment);
    }
    return meta;
}

} // namespace Vaziv::Bluesky
