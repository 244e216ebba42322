#include "DataProtection_p.h"

#include "AppData.h"
#include "PrivateFile.h"
#include "UserFolder.h"

#include <QFile>

#include <cerrno>

namespace Vaziv::Protection {
namespace {

constexpr char keyFileName[] = "protection-key";

QString systemError(int error)
{
    return systemErrorText(error);
}

QByteArray keyFolderPath()
{
    const QString folder = vazivDataFolder();
    return folder.isEmpty() ? QByteArray() : QFile::encodeName(folder);
}

enum class KeyFileState { Read, Missing, Unsafe, WrongSize, Failed };

struct KeyFileRead
{
    KeyFileState state = KeyFileState::Failed;
    int error = 0;
};

// A key file counts only when it is a regular file of ours that nobody else may read or change: a key that
// others could read is no secret, and one that others could change may be theirs.
KeyFileRead readKeyFile(const QByteArray &path, Key &key)
{
    PrivateFile file(path, qint64(key.bytes.size()));
    switch (file.state()) {
    case PrivateFile::State::Missing:
        return file.error() == ENOENT ? KeyFileRead{KeyFileState::Missing, ENOENT}
                                      : KeyFileRead{KeyFileState::Failed, file.error()};
    case PrivateFile::State::Failed:
        return {KeyFileState::Failed, file.error()};
    case PrivateFile::State::Open:
    case PrivateFile::State::TooLarge:
        break;
    default: // a link, to something or to nothing, a folder, a pipe, another user's file
        return {KeyFileState::Unsafe, 0};
    }
    if (file.othersMayAccess())
        return {KeyFileState::Unsafe, 0};
    if (file.state() == PrivateFile::State::TooLarge || file.size() != qint64(key.bytes.size()))
        return {KeyFileState::WrongSize, 0};
    // Read straight into the key's own memory, which is wiped when it goes.
    return file.readExactly(key.bytes.data(), qsizetype(key.bytes.size()))
               ? KeyFileRead{KeyFileState::Read, 0}
               : KeyFileRead{KeyFileState::WrongSize, 0};
}

enum class KeyFileWrite { Written, AlreadyThere, Failed };

// Writes a new key file in full under a temporary name and then puts it in place, so that nobody ever reads a
// part of it. A new file goes in only where none is, as another copy of the program may have made one first;
// an unusable one is replaced.
KeyFileWrite writeKeyFile(const QByteArray &path, const Key &key, bool replace, int *error)
{
    const PrivateFile::WriteResult written = PrivateFile::write(
        path, QByteArrayView(reinterpret_cast<const char *>(key.bytes.data()), qsizetype(key.bytes.size())),
        replace ? PrivateFile::Replace::Always : PrivateFile::Replace::IfAbsent);
    *error = written.error;
    if (written)
        return KeyFileWrite::Written;
    if (!replace && written.failed == PrivateFile::Step::Rename && written.error == EEXIST)
        return KeyFileWrite::AlreadyThere;
    return KeyFileWrite::Failed;
}

QString keyFileDisplayPath(const QByteArray &path)
{
    return QFile::decodeName(path);
}

} // namespace

bool keyFileKeyForProtecting(Key &key, QString *errorString)
{
    const QByteArray folder = keyFolderPath();
    if (folder.isEmpty()) {
        setError(errorString,
                 QStringLiteral("No folder for the protection key: the home folder is unknown."));
        return false;
    }
    if (const int error = makeFolderForUserAlone(folder); error != 0) {
        setError(errorString, QStringLiteral("Cannot create the folder \"%1\". %2")
                                  .arg(keyFileDisplayPath(folder), systemError(error)));
        return false;
    }
    const QByteArray path = folder + '/' + keyFileName;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const KeyFileRead read = readKeyFile(path, key);
        bool replace = false;
        switch (read.state) {
        case KeyFileState::Read:
            return true;
        case KeyFileState::Failed:
            setError(errorString, QStringLiteral("Cannot read the protection key \"%1\". %2")
                                      .arg(keyFileDisplayPath(path), systemError(read.error)));
            return false;
        case KeyFileState::Missing:
            break;
        case KeyFileState::Unsafe:
        case KeyFileState::WrongSize:
            // Whatever it sealed cannot be opened safely any more, so a fresh key loses nothing.
            qCWarning(lcProtection) << "Replacing the protection key" << keyFileDisplayPath(path)
                                    << (read.state == KeyFileState::Unsafe
                                            ? "as it is not a file that only this user can read and change"
                                            : "as it is damaged");
            replace = true;
            break;
        }
        key = Key::random();
        int error = 0;
        switch (writeKeyFile(path, key, replace, &error)) {
        case KeyFileWrite::Written:
            return true;
        case KeyFileWrite::AlreadyThere:
            continue; // another copy of the program made one just now: use that
        case KeyFileWrite::Failed:
            setError(errorString, QStringLiteral("Cannot write the protection key \"%1\". %2")
                                      .arg(keyFileDisplayPath(path), systemError(error)));
            return false;
        }
    }
    setError(errorString,
             QStringLiteral("Cannot read the protection key \"%1\".").arg(keyFileDisplayPath(path)));
    return false;
}

bool keyFileKeyForUnprotecting(Key &key, QString *errorString)
{
    const QByteArray folder = keyFolderPath();
    if (folder.isEmpty()) {
        setError(errorString, QStringLiteral("No protection key: the home folder is unknown."));
        return false;
    }
    const QByteArray path = folder + '/' + keyFileName;
    const KeyFileRead read = readKeyFile(path, key);
    switch (read.state) {
    case KeyFileState::Read:
        return true;
    case KeyFileState::Missing:
        setError(errorString,
                 QStringLiteral("The protection key \"%1\" does not exist.").arg(keyFileDisplayPath(path)));
        return false;
    case KeyFileState::Unsafe:
        setError(errorString,
                 QStringLiteral("The protection key \"%1\" is not used: it is not a file that only "
                                "this user can read and change.")
                     .arg(keyFileDisplayPath(path)));
        return false;
    case KeyFileState::WrongSize:
        setError(errorString,
                 QStringLiteral("The protection key \"%1\" is damaged.").arg(keyFileDisplayPath(path)));
        return false;
    case KeyFileState::Failed:
        break;
    }
    setError(errorString, QStringLiteral("Cannot read the protection key \"%1\". %2")
                              .arg(keyFileDisplayPath(path), systemError(read.error)));
    return false;
}

} // namespace Vaziv::Protection
