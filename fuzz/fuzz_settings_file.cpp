// The settings file's reader on arbitrary bytes: what it reads, and that a change written into the file
// reads back as it was given while every other value of Vaziv's stays as it stood. The input is the file,
// then, after the first NUL, the value to write.
#include "FuzzCheck.h"
#include "SettingsFile.h"

#include <QByteArray>
#include <QString>

namespace {

using namespace Vaziv;

const char *const keys[] = {SettingsFile::ConsumerKey, SettingsFile::ConsumerSecret, SettingsFile::ApiVersion,
                            SettingsFile::ApiBase, SettingsFile::WebBase};

bool holdsControl(const QString &text)
{
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

// `key` set to `value` (a null value removes it): the change reads back, and nothing else moves.
void checkChange(const QByteArray &file, const SettingsFile::Contents &before, const char *key,
                 const QString &value)
{
    const std::optional<QByteArray> changed =
        SettingsFile::withChanges(file, {{QString::fromLatin1(key), value}});
    if (!changed) {
        FUZZ_CHECK(holdsControl(value) || QString::fromUtf8(value.toUtf8()) != value);
        return;
    }
    const SettingsFile::Contents after = SettingsFile::parse(*changed);
    FUZZ_CHECK(after.error.isEmpty());
    FUZZ_CHECK(after.value(key) == value);
    // Removed, the key is gone; an empty value reads as no value, as a hand-written "Key=" does.
    if (value.isNull())
        FUZZ_CHECK(after.value(key).isNull());
    for (const char *other : keys) {
        if (qstrcmp(other, key) != 0)
            FUZZ_CHECK(after.value(other) == before.value(other));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype nul = bytes.indexOf('\0');
    const QByteArray file = nul < 0 ? bytes : bytes.first(nul);
    const QString value = nul < 0 ? QStringLiteral("value") : QString::fromUtf8(bytes.sliced(nul + 1));

    const SettingsFile::Contents contents = SettingsFile::parse(file);
    if (!SettingsFile::syntaxError(file).isEmpty())
        FUZZ_CHECK(!contents.error.isEmpty());
    if (!contents.error.isEmpty()) {
        // A file that cannot be read counts for nothing.
        FUZZ_CHECK(contents.values.isEmpty());
        return 0;
    }
    const char *key = keys[size % std::size(keys)];
    checkChange(file, contents, key, value);
    checkChange(file, contents, key, QString());
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    quietProgramMessages();
    return 0;
}
