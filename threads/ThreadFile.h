#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <optional>

// A thread written in a file for the command line: its parts between separator lines. A pure function over
// the file's bytes, so it can be tested and fuzzed without a file.
namespace Vaziv::Threads {

/// The parts of a thread file, in order.
///
/// The file is UTF-8 (a byte-order mark at its start is allowed and dropped), with LF or CRLF line ends. A
/// line that holds "---" and nothing after it but blanks is a separator; the lines between two separators
/// (or the file's start or end) are a part, without the blank lines before and after them, and with LF
/// between its lines. nullopt, with `why` in words fit for the user, when the file is not UTF-8 text
/// (naming the first line that is not) or a part is empty (naming the part and the line it would begin at).
std::optional<QStringList> readThreadFile(QByteArrayView bytes, QString *why = nullptr);

} // namespace Vaziv::Threads
