/*
 * Encodes a record in the network's JSON form as canonical DAG-CBOR, hashes it into a CID and
 * writes the CID as base32 text, and reads such text back into bytes. write() dispatches on the
 * JSON type and recurses through arrays and writeObject(). writeObject() turns single-key $link
 * and $bytes objects into a tag or a byte string, and sorts the keys of every other map. Any value
 * the data model cannot hold fails the whole encoding. recordCid() chains dagCbor(),
 * cidOfDagCbor() and cidText().
 */
#include "DagCbor.h"

#include <QCborStreamWriter>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <vector>

namespace Vaziv::Bluesky {

namespace {

// RFC 4648 base32 in lower case: the 5-bit values 0 to 25 are letters and 26 to 31 are the digits
// 2 to 7, as cidBytes() decodes them.
constexpr char Alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";

// The largest integer the network's JSON carries exactly (JavaScript's safe integers).
constexpr double MaxSafeInteger = 9007199254740991.0;

// Declared ahead because writeObject() and write() call each other for nested maps and arrays.
bool write(QCborStreamWriter &out, const QJsonValue &value);

// A text's UTF-8 as the network encodes it: an unpaired surrogate, which the request's JSON carries as its
// escape, becomes U+FFFD there, where Qt would write "?".
QByteArray utf8(QString text)
{
    // A high surrogate followed by a low one is a valid pair, and both are stepped over. Any other
    // surrogate, such as a lone low one or a high one at the end, is replaced in the copy.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        else if (text[i].isSurrogate())
            text[i] = QChar(QChar::ReplacementCharacter);
    }
    return text.toUtf8();
}

bool writeObject(QCborStreamWriter &out, const QJsonObject &object)
{
    // Only an object whose single key is $link is a link; {"$link": ..., "x": 1} is encoded as an
    // ordinary map.
    if (object.size() == 1 && object.contains(QLatin1StringView("$link"))) {
        const QJsonValue link = object.value(QLatin1StringView("$link"));
        const std::optional<QByteArray> cid = link.isString() ? cidBytes(link.toString()) : std::nullopt;
        // A link that is not a string, is not base32 CID text, or decodes to nothing fails the
        // encoding instead of becoming a map.
        if (!cid || cid->isEmpty())
            return false;
        // The multibase "identity" prefix, a zero byte, comes before the CID in a link.
        out.append(QCborTag(42));
        out.append(QByteArray(1, '\0') + *cid);
        return true;
    }
    if (object.size() == 1 && object.contains(QLatin1StringView("$bytes"))) {
        const QJsonValue bytes = object.value(QLatin1StringView("$bytes"));
        if (!bytes.isString())
            return false;
        // Any character outside base64 fails the encoding. The decoded bytes are written as a
        // plain byte string, with no tag.
        const auto decoded = QByteArray::fromBase64Encoding(bytes.toString().toLatin1(),
                                                            QByteArray::AbortOnBase64DecodingErrors |
                                                                QByteArray::OmitTrailingEquals);
        if (!decoded)
            return false;
        out.append(*decoded);
        return true;
    }

    // RFC 7049's canonical order, which DAG-CBOR keeps: the shorter key first, then the smaller bytes.
    std::vector<std::pair<QByteArray, QJsonValue>> entries;
    entries.reserve(size_t(object.size()));
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        entries.emplace_back(utf8(it.key()), it.value());
    std::sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) {
        if (a.first.size() != b.first.size())
            return a.first.size() < b.first.size();
        // Bytes compare as unsigned, so "é" (0xC3 0xA9) sorts after "zz"; a signed char would put
        // it first.
        return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
                                            [](char x, char y) { return quint8(x) < quint8(y); });
    });
    out.startMap(quint64(entries.size()));
    for (const auto &[key, v] : entries) {
        out.appendTextString(key.constData(), key.size());
        if (!write(out, v))
            return false;
    }
    return out.endMap();
}

bool write(QCborStreamWriter &out, const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
        out.appendNull();
        return true;
    case QJsonValue::Bool:
        out.append(value.toBool());
        return true;
    case QJsonValue::Double: {
        // The data model has no floating point: only integers, as the record's counts and offsets are.
        const double d = value.toDouble();
        // QJsonValue holds every number as a double. 3.0 is written as 3, while 2.5, infinity and
        // 2^53 fail the encoding.
        if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > MaxSafeInteger)
            return false;
        out.append(qint64(d));
        return true;
    }
    case QJsonValue::String: {
        const QByteArray text = utf8(value.toString());
        out.appendTextString(text.constData(), text.size());
        return true;
    }
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        out.startArray(quint64(array.size()));
        for (const QJsonValue &item : array)
            if (!write(out, item))
                return false;
        return out.endArray();
    }
    case QJsonValue::Object:
        return writeObject(out, value.toObject());
    case QJsonValue::Undefined:
        break;
    }
    return false;
}

} // namespace

std::optional<QByteArray> dagCbor(const QJsonValue &value)
{
    QByteArray encoded;
    QCborStreamWriter out(&encoded);
    // A failure anywhere in the tree discards the partly written bytes.
    if (!write(out, value))
        return std::nullopt;
    return encoded;
}

QByteArray cidOfDagCbor(QByteArrayView encoded)
{
    // The prefix is the four bytes the header names, so every result is 36 bytes long.
    return QByteArray("\x01\x71\x12\x20", 4) + QCryptographicHash::hash(encoded, QCryptographicHash::Sha256);
}

QString cidText(QByteArrayView cid)
{
    QString text(1, u'b');
    quint32 buffer = 0;
    int bits = 0;
    // Bytes feed a bit buffer, and each full 5 bits, high bits first, becomes a letter; only its
    // low bits are read, so overflow does not matter. For the byte 0x01, the top 5 bits give 'a',
    // and the 3 left over, padded to 00100, give 'e': "bae".
    for (const char byte : cid) {
        buffer = (buffer << 8) | quint8(byte);
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            text += QLatin1Char(Alphabet[(buffer >> bits) & 31]);
        }
    }
    if (bits > 0)
        text += QLatin1Char(Alphabet[(buffer << (5 - bits)) & 31]);
    return text;
}

std::optional<QByteArray> cidBytes(const QString &text)
{
    // Only the "b" multibase prefix is read, and upper-case letters below are refused too.
    if (!text.startsWith(u'b'))
        return std::nullopt;
    QByteArray bytes;
    quint32 buffer = 0;
    int bits = 0;
    for (qsizetype i = 1; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        int v;
        if (c >= u'a' && c <= u'z')
            v = c - u'a';
        else if (c >= u'2' && c <= u'7')
            v = c - u'2' + 26;
        else
            return std::nullopt;
        // "bae" gives 0 and then 4: ten bits, one byte 0x01, and two zero bits left over.
        buffer = (buffer << 5) | quint32(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            bytes += char((buffer >> bits) & 0xFF);
        }
    }
    // What is left over is padding, fewer than a byte's bits and all zero.
    if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    // Reached only when fewer than 5 leftover bits remain and all are zero. Each byte string
    // therefore has one text: "baf" leaves a 1 bit and is refused.
    return bytes;
}

std::optional<QString> recordCid(const QJsonValue &record)
{
    // The hash covers exactly the bytes dagCbor() gives.
    const std::optional<QByteArray> encoded = dagCbor(record);
    if (!encoded)
        return std::nullopt;
    return cidText(cidOfDagCbor(*encoded));
}

} // namespace Vaziv::Bluesky
