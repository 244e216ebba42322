#pragma once

// What the fuzz targets share. A target checks the properties that must hold for every input, not only
// that nothing crashes; a property that fails stops the run like a crash, so libFuzzer keeps the input.

#include <QLoggingCategory>
#include <QString>

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void fuzzCheckFailed(const char *condition, const char *file, int line)
{
    std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, condition);
    std::abort();
}

#define FUZZ_CHECK(condition) ((condition) ? void(0) : fuzzCheckFailed(#condition, __FILE__, __LINE__))

/// The program's own messages stay quiet: a reader that refuses an input says so, and at thousands of
/// inputs a second that would drown libFuzzer's report.
inline void quietProgramMessages()
{
    QLoggingCategory::setFilterRules(QStringLiteral("vaziv.*=false"));
}

/// `text` with every unpaired surrogate replaced by U+FFFD: the text that a UTF-8 form stands for.
inline QString withPairedSurrogates(QString text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            text[i] = QChar(QChar::ReplacementCharacter);
    }
    return text;
}

/// The input read as UTF-16 code units, low byte first, an odd last byte dropped: every sequence of
/// code units, unpaired surrogates and NULs included, can be reached this way.
inline QString codeUnits(const unsigned char *data, size_t size)
{
    QString text(qsizetype(size / 2), Qt::Uninitialized);
    for (size_t i = 0; i + 1 < size; i += 2)
        text[qsizetype(i / 2)] = QChar(char16_t(data[i] | (data[i + 1] << 8)));
    return text;
}
