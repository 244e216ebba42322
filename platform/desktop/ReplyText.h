#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Reading the small texts that come from outside: reply bodies and the credential file. Both follow the
// same rules, so they share these two functions.

/// Decodes `bytes` by their byte-order mark (EF BB BF UTF-8, FF FE UTF-16 LE, FE FF UTF-16 BE; the mark is
/// dropped) or else in the locale's encoding, and ends the text at its first U+0000. A trailing odd byte of a
/// UTF-16 text is dropped; bytes invalid in the encoding become U+FFFD.
QString DecodeText(const QByteArray &bytes);

/// Splits `text` into lines ended by CR LF, a lone CR or a lone LF. A line end at the very end starts no
/// further line, and an empty text has no lines.
QStringList SplitLines(const QString &text);
