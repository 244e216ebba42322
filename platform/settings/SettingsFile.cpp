#include "SettingsFile.h"

#include "AppData.h"
#include "DataProtection.h"
#include "PrivateFile.h"
#include "SealedText.h"
#include "UserFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStringDecoder>

#include <sys/stat.h>

// Messages name the file, a key and a reason: never a value, since one of them is the consumer secret.
Q_LOGGING_CATEGORY(lcSettings, "vaziv.settings", QtInfoMsg)

namespace Vaziv::SettingsFile {
namespace {

// A hand-edited settings file is a few hundred bytes; anything near this is not one.
constexpr qint64 maximumFileSize = 64 * 1024;

const char *const ownKeys[] = {ConsumerKey,    ConsumerSecret, ApiVersion, ApiBase,      WebBase,
                               GlobalShortcut, LinkCards,      ClientId,   ClientSecret, RedirectPort};

// Some editors put UTF-8's byte-order mark before the first line; Qt's own reader passes over it.
constexpr QByteArrayView byteOrderMark = "\xEF\xBB\xBF";

QString fileError(const char *what, const QString &file, const QString &reason)
{
    return QStringLiteral("%1 \"%2\". %3")
        .arg(QLatin1StringView(what), QDir::toNativeSeparators(file), reason);
}

// One logical line of the file: its physical lines (a value may go on after a backslash at a line's end, as
// Qt's reader allows), the section it stands in, and its key when it is a "key=value" line.
struct Line
{
    QList<QByteArray> physical;
    bool inGeneral = false;
    QByteArray key;
    QByteArray rawValue; // what follows the "="
};

bool continues(const QByteArray &line)
{
    QByteArrayView text(line);
    if (text.endsWith('\n'))
        text.chop(1);
    if (text.endsWith('\r'))
        text.chop(1);
    qsizetype backslashes = 0;
    while (backslashes < text.size() && text.at(text.size() - 1 - backslashes) == '\\')
        ++backslashes;
    return backslashes % 2 == 1;
}

// The logical line without its line ends and the backslashes that continued it.
QByteArray joined(const Line &line)
{
    QByteArray text;
    for (qsizetype i = 0; i < line.physical.size(); ++i) {
        QByteArray part = line.physical.at(i);
        if (part.endsWith('\n'))
            part.chop(1);
        if (part.endsWith('\r'))
            part.chop(1);
        if (i + 1 < line.physical.size())
            part.chop(1);
        text += part;
    }
    return text;
}

// Splits the file into logical lines and classifies them; `error` receives the first fault, if any.
QList<Line> splitLines(const QByteArray &bytes, QString *error)
{
    QList<Line> lines;
    bool inGeneral = true; // keys before any section belong to [General]
    int number = 0;
    Line current;
    for (qsizetype at = 0; at < bytes.size();) {
        qsizetype end = bytes.indexOf('\n', at);
        end = end < 0 ? bytes.size() : end + 1;
        current.physical.append(bytes.mid(at, end - at));
        at = end;
        ++number;
        if (continues(current.physical.last()) && at < bytes.size())
            continue;
        const QByteArray text = joined(current).trimmed();
        if (text.startsWith(byteOrderMark)) {
            // Qt reads the key after such a mark as Vaziv's on a later line but not after the file's own
            // mark, so what a line means would hang on where it stands, and removing the line before it
            // could change it. Two files put together are the usual cause.
            if (error && error->isEmpty())
                *error = QStringLiteral("line %1: a byte-order mark, which only the file may begin with")
                             .arg(number);
        } else if (text.startsWith('[')) {
            if (!text.endsWith(']')) {
                if (error && error->isEmpty())
                    *error = QStringLiteral("line %1: a section name without its closing \"]\"").arg(number);
            } else {
                inGeneral =
                    text.sliced(1, text.size() - 2).trimmed().compare("general", Qt::CaseInsensitive) == 0;
            }
        } else if (!text.isEmpty() && !text.startsWith(';') && !text.startsWith('#')) {
            const qsizetype equals = text.indexOf('=');
            if (equals <= 0) {
                if (error && error->isEmpty())
                    *error = QStringLiteral("line %1: neither \"key=value\", a [section] nor a comment")
                                 .arg(number);
            } else {
                current.key = text.left(equals).trimmed();
                current.rawValue = text.sliced(equals + 1);
            }
        }
        current.inGeneral = inGeneral;
        lines.append(std::move(current));
        current = Line();
    }
    return lines;
}

// The file without the mark an editor may have put first.
QByteArray withoutMark(const QByteArray &bytes)
{
    return bytes.startsWith(byteOrderMark) ? bytes.sliced(byteOrderMark.size()) : bytes;
}

// Why the lines of a file without its mark are not a settings file; see syntaxError().
QString bodySyntaxError(const QByteArray &body)
{
    // Stateless: a character cut short at the end is no UTF-8 either, not one waiting for more bytes.
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString text = utf8(body);
    if (utf8.hasError())
        return QStringLiteral("it is not UTF-8 text");
    QString error;
    splitLines(body, &error);
    return error;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A value as Qt's INI reader gives it, when it is a single text: spaces around it dropped, double quotes
// joining, the C escapes (\n, \", \\, \xhh, \ooo ...) decoded, a leading "@@" read as "@". Nullopt for a
// list (a comma outside quotes) or a typed value ("@Type(...)"), which are no text.
std::optional<QString> decodedValue(QByteArrayView raw)
{
    QString out;
    bool quoted = false; // inside double quotes
    qsizetype keep = 0;  // characters that trailing spaces may not be chopped from
    qsizetype at = 0;
    const auto skipSpaces = [&] {
        while (at < raw.size() && (raw.at(at) == ' ' || raw.at(at) == '\t'))
            ++at;
    };
    skipSpaces();
    QByteArray pending; // undecoded UTF-8 of the current run, all of it inside quotes or all outside
    const auto flush = [&] {
        // A run may begin with U+FEFF, which is the value's own: fromUtf8() would drop it as a mark.
        QStringDecoder utf8(QStringConverter::Utf8,
                            QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
        out += utf8(pending);
        pending.clear();
        // Spaces inside quotes are the value's own; only those after the closing quote are dropped.
        if (quoted)
            keep = out.size();
    };
    while (at < raw.size()) {
        const char c = raw.at(at++);
        if (c == '\\') {
            if (at >= raw.size())
                break;
            flush();
            const char e = raw.at(at++);
            static const char codes[][2] = {{'a', '\a'}, {'b', '\b'},  {'f', '\f'}, {'n', '\n'},
                                            {'r', '\r'}, {'t', '\t'},  {'v', '\v'}, {'"', '"'},
                                            {'?', '?'},  {'\'', '\''}, {'\\', '\\'}};
            bool known = false;
            for (const auto &code : codes) {
                if (code[0] == e) {
                    out += QLatin1Char(code[1]);
                    known = true;
                }
            }
            if (!known && (e == 'x' || (e >= '0' && e <= '7'))) {
                const bool hex = e == 'x';
                uint value = hex ? 0 : uint(e - '0');
                while (at < raw.size()) {
                    const char d = raw.at(at);
                    const int digit = hex ? hexDigit(d) : (d >= '0' && d <= '7' ? d - '0' : -1);
                    if (digit < 0)
                        break;
                    value = value * (hex ? 16 : 8) + uint(digit);
                    ++at;
                }
                out += QChar(char16_t(value));
            }
            keep = out.size();
        } else if (c == '"') {
            flush();
            quoted = !quoted;
            keep = out.size();
            if (!quoted)
                skipSpaces();
        } else if (c == ',' && !quoted) {
            return std::nullopt;
        } else {
            // Decoded a run at a time: a character of several bytes is never split.
            pending += c;
        }
    }
    flush();
    while (out.size() > keep && (out.endsWith(u' ') || out.endsWith(u'\t')))
        out.chop(1);
    if (out.startsWith(u'@')) {
        if (out.startsWith(QStringLiteral("@@")))
            return out.mid(1);
        if (out.endsWith(u')'))
            return std::nullopt;
    }
    return out;
}

// Qt's INI escapes: the value in double quotes with its backslashes and quotes escaped, and a leading "@"
// doubled, since "@Type(...)" would read back as something else than text.
std::optional<QByteArray> encodedValue(const QString &value)
{
    for (const QChar c : value) {
        if (c.category() == QChar::Other_Control)
            return std::nullopt;
    }
    const QByteArray utf8 = value.toUtf8();
    if (QString::fromUtf8(utf8) != value) // an unpaired surrogate would not read back
        return std::nullopt;
    QByteArray out = "\"";
    if (value.startsWith(u'@'))
        out += '@';
    // Byte by byte over the UTF-8, where a backslash or a quote is never part of a longer character.
    for (const char b : utf8) {
        if (b == '\\' || b == '"')
            out += '\\';
        out += b;
    }
    return out + '"';
}

struct FileStamp
{
    QString path;
    bool exists = false;
    qint64 size = 0;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;
    quint64 inode = 0;
    bool operator==(const FileStamp &) const = default;
};

FileStamp stampOf(const QString &file)
{
    FileStamp stamp;
    stamp.path = file;
    struct stat st
    {
    };
    // The path itself, a link not followed: a link is refused, so it is what changes that counts.
    if (file.isEmpty() || ::lstat(QFile::encodeName(file).constData(), &st) != 0)
        return stamp;
    stamp.exists = true;
    stamp.size = st.st_size;
    stamp.modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.changedNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    stamp.inode = st.st_ino;
    return stamp;
}

struct Cache
{
    std::optional<FileStamp> stamp;
    Contents contents;
};

Cache &cache()
{
    static Cache c;
    return c;
}

// Reads the file's bytes, or gives the reason it cannot be read; nullopt with no reason when it is missing.
// Only a regular file of the user's own is read, and never through a link, as the credential file.
std::optional<QByteArray> readBytes(const QString &file, QString *error)
{
    // Whoever owns the folder may swap the file for one of theirs at any moment, as for the credential file.
    const QString folder = QFileInfo(file).path();
    if (const int folderError = Vaziv::checkFolderOfUser(QFile::encodeName(folder)); folderError == EPERM) {
        *error =
            fileError("Cannot read the settings file", file, Vaziv::userFolderError(folder, folderError));
        return std::nullopt;
    }
    PrivateFile f(QFile::encodeName(file), maximumFileSize);
    QString why;
    switch (f.state()) {
    case PrivateFile::State::Missing:
        return std::nullopt;
    case PrivateFile::State::Open:
        if (std::optional<QByteArray> bytes = f.readAll())
            return bytes;
        why = f.state() == PrivateFile::State::TooLarge ? QStringLiteral("It is too large.") : f.reason();
        break;
    case PrivateFile::State::Link:
        if (f.linkToNothing())
            return std::nullopt; // a link to nothing is no file
        why = f.reason();
        break;
    case PrivateFile::State::TooLarge:
        why = QStringLiteral("It is too large.");
        break;
    default: // a folder, a pipe, another user's file, or what the system would not open
        why = f.reason();
        break;
    }
    *error = fileError("Cannot read the settings file", file, why);
    return std::nullopt;
}

Contents load(const QString &file)
{
    Contents contents;
    const std::optional<QByteArray> bytes = readBytes(file, &contents.error);
    if (!bytes)
        return contents;
    contents = parse(*bytes);
    if (!contents.error.isEmpty())
        contents.error = fileError("Cannot parse the settings file", file, contents.error);
    return contents;
}

} // namespace

QString Contents::value(const char *key) const
{
    for (const auto &[name, v] : values) {
        if (name == QLatin1StringView(key))
            return v;
    }
    return {};
}

Contents parse(const QByteArray &file)
{
    const QByteArray bytes = withoutMark(file);
    Contents contents;
    if (const QString why = bodySyntaxError(bytes); !why.isEmpty()) {
        contents.error = why + u'.';
        return contents;
    }
    // Read here rather than through QSettings, whose cache of parsed files may miss a change that keeps the
    // size and the time stamp of the file.
    const QList<Line> lines = splitLines(bytes, nullptr);
    for (const char *key : ownKeys) {
        const QString name = QLatin1StringView(key);
        // As in Qt, the last line of a key counts.
        const auto line = std::find_if(lines.crbegin(), lines.crend(),
                                       [&](const Line &l) { return l.inGeneral && l.key == key; });
        if (line == lines.crend())
            continue;
        const std::optional<QString> v = decodedValue(line->rawValue);
        if (!v) {
            contents.values.clear();
            contents.error =
                QStringLiteral("%1 holds more than one text; a comma belongs inside double quotes.")
                    .arg(name);
            return contents;
        }
        contents.values.append({name, *v});
    }
    return contents;
}

QString path()
{
    const QString config = Vaziv::vazivConfigFolder();
    return config.isEmpty() ? QString() : config + QStringLiteral("/Vaziv.conf");
}

Contents read()
{
    Cache &c = cache();
    const FileStamp stamp = stampOf(path());
    if (c.stamp && *c.stamp == stamp)
        return c.contents;
    c.contents = stamp.exists ? load(stamp.path) : Contents();
    c.stamp = stamp;
    if (!c.contents.error.isEmpty())
        qCWarning(lcSettings).noquote() << c.contents.error;
    return c.contents;
}

QString syntaxError(const QByteArray &bytes)
{
    return bodySyntaxError(withoutMark(bytes));
}

namespace {

std::optional<QByteArray> bodyWithChanges(const QByteArray &bytes,
                                          const QList<QPair<QString, QString>> &changes)
{
    QList<QPair<QByteArray, std::optional<QByteArray>>> encoded; // key, its line (none: removed)
    for (const auto &[key, value] : changes) {
        std::optional<QByteArray> line;
        if (!value.isNull()) {
            const std::optional<QByteArray> v = encodedValue(value);
            if (!v)
                return std::nullopt;
            line = key.toUtf8() + '=' + *v + '\n';
        }
        encoded.append({key.toUtf8(), line});
    }

    QList<Line> lines = splitLines(bytes, nullptr);
    QList<QByteArray> done; // keys already written or removed
    qsizetype lastGeneral = -1;
    QList<Line> out;
    for (Line &line : lines) {
        if (line.inGeneral && !line.key.isEmpty()) {
            const auto change = std::find_if(encoded.cbegin(), encoded.cend(),
                                             [&](const auto &c) { return c.first == line.key; });
            if (change != encoded.cend()) {
                // The first line of a key takes its new value; later ones would contradict it.
                if (!done.contains(line.key) && change->second) {
                    line.physical = {*change->second};
                    out.append(line);
                    lastGeneral = out.size() - 1;
                }
                done.append(line.key);
                continue;
            }
        }
        out.append(line);
        if (line.inGeneral && !line.key.isEmpty())
            lastGeneral = out.size() - 1;
    }

    QByteArray added;
    for (const auto &[key, line] : std::as_const(encoded)) {
        if (line && !done.contains(key))
            added += *line;
    }
    QByteArray result;
    if (!added.isEmpty() && lastGeneral < 0) {
        result = "[General]\n" + added;
        if (!bytes.isEmpty())
            result += '\n';
    }
    for (qsizetype i = 0; i < out.size(); ++i) {
        const bool addHere = i == lastGeneral && !added.isEmpty();
        // A last line that ends in a backslash would run on into lines after it, and whatever ends it
        // changes its value (the blanks before the backslash): the added lines go before it instead.
        const bool runsOn = addHere && continues(out.at(i).physical.last());
        if (runsOn) {
            if (!result.isEmpty() && !result.endsWith('\n'))
                result += '\n';
            result += added;
        }
        for (const QByteArray &part : std::as_const(out.at(i).physical))
            result += part;
        if (addHere && !runsOn) {
            if (!result.endsWith('\n'))
                result += '\n';
            result += added;
        }
    }
    return result;
}

} // namespace

std::optional<QByteArray> withChanges(const QByteArray &file, const QList<QPair<QString, QString>> &changes)
{
    // The mark an editor put first stays first.
    const QByteArray bytes = withoutMark(file);
    std::optional<QByteArray> changed = bodyWithChanges(bytes, changes);
    if (changed && bytes.size() != file.size())
        changed->prepend(byteOrderMark);
    return changed;
}

bool write(const QList<QPair<QString, QString>> &changes, QString *errorString)
{
    const QString file = path();
    const auto fail = [errorString](const QString &reason) {
        qCWarning(lcSettings).noquote() << "The settings were not stored:" << reason;
        if (errorString)
            *errorString = reason;
        return false;
    };
    if (file.isEmpty())
        return fail(QStringLiteral("There is no configuration folder to keep the settings in."));

    const QString unreadable = read().error;
    if (!unreadable.isEmpty())
        return fail(unreadable +
                    QStringLiteral(" It was left as it is; mend or remove it to store new settings."));
    QString error;
    const QByteArray before = readBytes(file, &error).value_or(QByteArray());
    if (!error.isEmpty())
        return fail(error);

    const std::optional<QByteArray> bytes = withChanges(before, changes);
    if (!bytes)
        return fail(fileError("Cannot write the settings file", file,
                              QStringLiteral("A value holds a control character.")));

    // The credential file's folder too, made or checked the same way.
    const QString folder = QFileInfo(file).path();
    if (const int folderError = Vaziv::makeFolderForUserAlone(QFile::encodeName(folder)); folderError != 0)
        return fail(Vaziv::userFolderError(folder, folderError));
    // Written in full beside the old file and renamed over it: the sealed secret is never readable by
    // others, not even for a moment, and no reader ever sees a part of the file.
    const PrivateFile::WriteResult written = PrivateFile::write(QFile::encodeName(file), *bytes);
    if (!written)
        return fail(fileError(written.failed == PrivateFile::Step::Create ? "Cannot create the settings file"
                                                                          : "Cannot write the settings file",
                              file, systemErrorText(written.error)));
    cache().stamp.reset();
    return true;
}

std::optional<QString> sealSecret(const QString &secret, QString *errorString)
{
    return sealText(secret, errorString);
}

std::optional<QString> unsealSecret(const QString &stored, QString *errorString)
{
    if (!looksSealed(stored))
        return stored;
    const std::optional<QByteArray> form = protectedFormOf(stored);
    if (!form) {
        if (errorString)
            *errorString = QStringLiteral("The stored consumer secret is not a sealed form.");
        return std::nullopt;
    }
    const std::optional<QByteArray> plain = unprotectData(*form, errorString);
    if (!plain)
        return std::nullopt;
    return QString::fromUtf8(*plain);
}

} // namespace Vaziv::SettingsFile
