#pragma once

#include <QString>

#include <cstdio>
#include <cstdlib>

// 140 UTF-16 code units, the most a post may hold: ASCII, accented Latin letters, Greek, a sign outside
// the Basic Multilingual Plane (a surrogate pair), spaces and reserved characters. Signing and posting
// are measured on the same text.
inline QString mixedText()
{
    QString text = QStringLiteral("Café crème à Zürich, naïve façade — déjà vu! Ελλάδα & São Paulo: 100% ") +
                   QString::fromUcs4(U"\U0001F600") + QStringLiteral(" (ok?) ");
    const QString filler = QStringLiteral("posting a b ");
    for (qsizetype i = 0; text.size() < 140; ++i)
        text += filler.at(i % filler.size());
    if (text.size() != 140 || text.at(text.size() - 1).isSurrogate()) {
        std::fputs("bench: the mixed text is not 140 code units\n", stderr);
        std::exit(1);
    }
    return text;
}
