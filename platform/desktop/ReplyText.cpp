#include "ReplyText.h"

#include <QStringDecoder>

QString DecodeText(const QByteArray &bytes)
{
    // The mark is dropped here, once; Qt's decoders would drop a second one as well, but after the mark a
    // U+FEFF is text (a zero-width no-break space), so they are told to keep it.
    constexpr auto afterMark = QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom;
    QString text;
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        QStringDecoder decoder(QStringConverter::Utf8, afterMark);
        text = decoder(QByteArrayView(bytes).sliced(3));
    } else if (bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF")) {
        const auto encoding = bytes.at(0) == '\xFF' ? QStringConverter::Utf16LE : QStringConverter::Utf16BE;
        // A lone last byte cannot be a code unit; the NUL appended after a reply body is one.
        const qsizetype evenSize = (bytes.size() - 2) & ~qsizetype(1);
        QStringDecoder decoder(encoding, afterMark);
        text = decoder(QByteArrayView(bytes.constData() + 2, evenSize));
    } else {
        QStringDecoder decoder(QStringConverter::System, QStringDecoder::Flag::Stateless);
        text = decoder(bytes);
    }
    if (const qsizetype nul = text.indexOf(QChar(u'\0')); nul >= 0)
        text.truncate(nul);
    return text;
}

QStringList SplitLines(const QString &text)
{
    QStringList lines;
    const qsizetype n = text.size();
    qsizetype start = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c != u'\r' && c != u'\n')
            continue;
        lines.append(text.mid(start, i - start));
        if (c == u'\r' && i + 1 < n && text.at(i + 1) == u'\n')
            ++i;
        start = i + 1;
    }
    if (start < n)
        lines.append(text.mid(start));
    return lines;
}
