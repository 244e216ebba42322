#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonValue>
#include <QString>

#include <optional>

// A record's content id, worked out here as the network does: the record in DAG-CBOR's canonical form,
// hashed with SHA-256 into a CIDv1. A reply names its parent and root by that id, so a whole thread can be
// written at once, before the server has seen any of it. Pure functions, so they can be tested and fuzzed.
namespace Vaziv::Bluesky {

/// `value`, in the network's JSON form, as canonical DAG-CBOR: every length definite, every integer and
/// length in its shortest form, a map's keys ordered by their UTF-8 length and then byte by byte, a
/// {"$link": CID} object as a link (tag 42 over a zero byte and the CID's bytes) and a {"$bytes": base64}
/// object as a byte string. nullopt for what the data model does not hold: a number that is not an integer
/// of at most 53 bits, or a link or bytes that cannot be read.
std::optional<QByteArray> dagCbor(const QJsonValue &value);

/// The CIDv1 of DAG-CBOR bytes: version 1, codec dag-cbor (0x71), a SHA-256 multihash (0x12, 32 bytes).
QByteArray cidOfDagCbor(QByteArrayView encoded);

/// A CID's bytes in its text form: the multibase prefix "b" and RFC 4648 base32, lower case, without padding
/// ("bafyrei..."). And back; nullopt for any other base or a letter outside the alphabet.
QString cidText(QByteArrayView cid);
std::optional<QByteArray> cidBytes(const QString &text);

/// The CID of a record in its JSON form, as text; nullopt where dagCbor() gives none.
std::optional<QString> recordCid(const QJsonValue &record);

} // namespace Vaziv::Bluesky
