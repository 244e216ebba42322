// A thread's parts from a file and from a long text. A file read is parts that are neither blank nor begin or
// end with a blank line, or a refusal with its reason. A split loses nothing but blanks at its breaks, makes
// no blank part, leaves a text that fits as it is, and ends every part that is over a network's room only
// where nothing could be cut (a link, mention or hashtag longer than a part); the DAG-CBOR of a record made
// of the text reads back as CBOR, and its CID names it.
#include "DagCbor.h"
#include "FuzzCheck.h"
#include "ThreadFile.h"
#include "ThreadSplit.h"

#include <QCborMap>
#include <QCborValue>
#include <QJsonObject>

using namespace Vaziv::Threads;

namespace {

QString withoutBlanks(QString text)
{
    text.removeIf([](QChar c) { return c.isSpace(); });
    return text;
}

bool blankLine(QStringView line)
{
    for (const QChar c : line)
        if (!c.isSpace())
            return false;
    return true;
}

void checkFile(QByteArrayView bytes)
{
    QString why;
    const std::optional<QStringList> parts = readThreadFile(bytes, &why);
    FUZZ_CHECK(parts.has_value() == why.isEmpty());
    if (!parts)
        return;
    FUZZ_CHECK(!parts->isEmpty());
    for (const QString &part : *parts) {
        const QList<QStringView> lines = QStringView(part).split(u'\n');
        FUZZ_CHECK(!blankLine(lines.constFirst()) && !blankLine(lines.constLast()));
        for (const QStringView line : lines)
            FUZZ_CHECK(!(line.startsWith(u"---") && blankLine(line.sliced(3))));
    }
}

void checkSplit(const QString &text, unsigned char choice)
{
    QList<PartRule> rules;
    if (choice & 1)
        rules.append(serviceRule());
    if (choice & 2)
        rules.append(mastodonRule({40, 23}));
    if ((choice & 4) || rules.isEmpty())
        rules.append(blueskyRule());
    const bool numbered = choice & 8;
    const QStringList parts = splitThread(text, rules, numbered);
    FUZZ_CHECK(!parts.isEmpty());
    if (partFits(text, rules)) {
        FUZZ_CHECK(parts == QStringList{text});
        return;
    }
    FUZZ_CHECK(withoutBlanks(parts.join(QString())) == withoutBlanks(text));
    for (qsizetype i = 0; i < parts.size(); ++i) {
        FUZZ_CHECK(!parts[i].trimmed().isEmpty() || parts.size() == 1);
        // Over the room only where the part holds no blank at all: one token that nothing may cut.
        if (!partFits(parts[i], rules, int(i) + 1, int(parts.size()), numbered))
            FUZZ_CHECK(parts.size() == 1 || !parts[i].contains(u' '));
    }
}

void checkCid(const QString &text)
{
    const QJsonObject record{{QStringLiteral("$type"), QStringLiteral("app.bsky.feed.post")},
                             {QStringLiteral("text"), text},
                             {QStringLiteral(""), text.size()},
                             {text, 1}};
    const std::optional<QByteArray> encoded = Vaziv::Bluesky::dagCbor(record);
    FUZZ_CHECK(encoded.has_value());
    QCborParserError error;
    const QCborValue read = QCborValue::fromCbor(*encoded, &error);
    FUZZ_CHECK(error.error == QCborError::NoError && read.isMap());
    FUZZ_CHECK(read.toMap().value(QStringLiteral("text")).toString() == withPairedSurrogates(text));
    const QString cid = Vaziv::Bluesky::cidText(Vaziv::Bluesky::cidOfDagCbor(*encoded));
    FUZZ_CHECK(Vaziv::Bluesky::cidBytes(cid) == Vaziv::Bluesky::cidOfDagCbor(*encoded));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    quietProgramMessages();
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    checkFile(bytes);
    if (size == 0)
        return 0;
    const QString text = QString::fromUtf8(bytes.sliced(1));
    checkSplit(text, data[0]);
    checkCid(text);
    return 0;
}
