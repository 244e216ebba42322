/*
 * Reads and writes the outbox folder on Unix, reaching every file through a descriptor of the
 * folder. Each public call starts with openFolder(), which checks the folder's owner and mode on
 * that descriptor. load() lists the folder, reads the candidates in name order through readFile()
 * within the count and byte limits, decodes them, and renames what cannot be used with setAside().
 * Writes go through writeFile() and PrivateFile::write, and the first write of a Store also clears
 * what interrupted saves left behind. lastError carries the last failure's message between a call
 * and errorString(), and leftoversRemoved makes that clearing happen once per Store.
 */
#include "OutboxStore.h"

#include "AppData.h"
#include "PrivateFile.h"
#include "UserFolder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vaziv::Outbox {
namespace {

QString systemError(int error)
{
    return systemErrorText(error);
}

// Owns one descriptor and closes it when it goes out of scope; it cannot be copied, so each
// descriptor is closed exactly once.
class Fd
{
public:
    explicit Fd(int fd = -1)
        : fd(fd)
    {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd; }

private:
    int fd;
};

// Separates a file that is not what the writer wrote (problem, so load() sets it aside) from a
// failed read (error, so the file stays as it is and the load is marked incomplete).
struct FileBytes
{
    std::optional<QByteArray> bytes;
    QString problem; ///< why the file cannot be what the writer wrote
    int error = 0;   ///< a failure to read it at all, which says nothing of the file itself
};

// Through the shared unit: opened once without following a link or blocking on a pipe, judged by that
// very descriptor.
FileBytes readFile(const QByteArray &path, qsizetype maxBytes = MaxFileBytes)
{
    PrivateFile file(path, maxBytes);
    switch (file.state()) {
    case PrivateFile::State::Open:
        break;
    case PrivateFile::State::Missing:
    case PrivateFile::State::Failed:
        return {{}, {}, file.error()};
    case PrivateFile::State::Link:
        return {{}, QStringLiteral("it is a symbolic link"), 0};
    case PrivateFile::State::Folder:
    case PrivateFile::State::NotRegular:
        return {{}, QStringLiteral("it is not a regular file"), 0};
    case PrivateFile::State::OtherOwner:
        return {{}, QStringLiteral("it belongs to another user"), 0};
    case PrivateFile::State::TooLarge:
        return {{}, QStringLiteral("it is larger than %1 MiB").arg(maxBytes / (1024 * 1024)), 0};
    }
    std::optional<QByteArray> bytes = file.readAll();
    if (bytes)
        return {std::move(bytes), {}, 0};
    // A failed read whose state is TooLarge is reported as a size problem; any other failure is an
    // error.
    if (file.state() == PrivateFile::State::TooLarge)
        return {{}, QStringLiteral("it is larger than %1 MiB").arg(maxBytes / (1024 * 1024)), 0};
    return {{}, {}, file.error()};
}

// A name no file has, beside the damaged one: renameat2() with RENAME_NOREPLACE never takes another's.
bool setAside(int folderFd, const QString &name, QString *newName)
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss"));
    // The first try has no suffix, and later tries add "-1", "-2" and so on, up to 100 names in
    // all; after that, or on any error but EEXIST, it returns false with errno left for the
    // caller's message.
    for (int n = 0; n < 100; ++n) {
        const QString candidate =
            name + QStringLiteral(".damaged-") + stamp + (n ? QStringLiteral("-%1").arg(n) : QString());
        if (::renameat2(folderFd, QFile::encodeName(name).constData(), folderFd,
                        QFile::encodeName(candidate).constData(), RENAME_NOREPLACE) == 0) {
            *newName = candidate;
            ::fsync(folderFd);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

} // namespace

QString defaultFolder()
{
    const QString state = userStateHome();
    return state.isEmpty() ? QString() : state + QStringLiteral("/Vaziv");
}

// Cleaning the path removes a trailing slash or doubled separators, so joining with '/' later
// gives one spelling of each file's path.
Store::Store(const QString &folder)
    : folderPath(QDir::cleanPath(folder))
{}

int Store::openFolder(bool create)
{
    const QString shown = QDir::toNativeSeparators(folderPath);
    if (folderPath.isEmpty()) {
        lastError = QStringLiteral("There is no home folder to keep unsent texts in.");
        return -1;
    }
    const QByteArray path = QFile::encodeName(folderPath);
    // The folder is created only when asked; a look without touching it just fails when the folder
    // is missing.
    if (create) {
        if (const int error = makeFolderForUserAlone(path); error != 0) {
            lastError = userFolderError(folderPath, error);
            return -1;
        }
    }
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        // With O_NOFOLLOW, a link in the folder's place fails with ELOOP or ENOTDIR, which gets
        // its own message.
        lastError = error == ELOOP || error == ENOTDIR
                        ? QStringLiteral("The folder \"%1\" is not used: it is a symbolic link.").arg(shown)
                        : QStringLiteral("Cannot open the folder \"%1\". %2").arg(shown, systemError(error));
        // errno is restored after building the message, because load() reads it to tell a missing
        // folder from any other failure.
        errno = error;
        return -1;
    }
    // Checked on the descriptor every file is reached through, whatever the path named a moment ago.
    struct stat status = {};
    // Owner and mode are checked on the open descriptor: mode 0700 passes, while 0755 gives 0755 &
    // 077 = 055 and is refused.
    if (fstat(fd, &status) != 0 || status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
        ::close(fd);
        lastError = userFolderError(folderPath, EPERM);
        errno = EPERM;
        return -1;
    }
    return fd;
}

Loaded Store::load(bool setAsideDamaged)
{
    Loaded loaded;
    const int folderFd = openFolder(setAsideDamaged);
    if (folderFd < 0) {
        // When only looking, a folder that does not exist yet is no problem, and folderUsable
        // stays true.
        if (setAsideDamaged || errno != ENOENT) {
            loaded.problems.append(lastError);
            loaded.folderUsable = false;
        }
        return loaded;
    }
    Fd folder(folderFd);
    // A duplicate is handed over because closedir() closes the descriptor it was given, while
    // folderFd still belongs to `folder`.
    DIR *dir = ::fdopendir(::dup(folderFd));
    if (!dir) {
        loaded.problems.append(QStringLiteral("Cannot read the folder \"%1\". %2")
                                   .arg(QDir::toNativeSeparators(folderPath), systemError(errno)));
        return loaded;
    }
    QStringList names;
    while (const dirent *e = ::readdir(dir)) {
        const QString name = QFile::decodeName(e->d_name);
        if (name == DraftFileName || !entryIdOfFileName(name).isEmpty())
            names.append(name);
        else if (isImageFileName(name))
            loaded.imageFiles.append(name);
    }
    ::closedir(dir);
    // Sorting by name makes the limits skip the same files on every start; the draft is never
    // skipped by them.
    names.sort();

    bool overLimit = false;
    bool overBytes = false;
    qsizetype loadedBytes = 0;
    for (const QString &name : std::as_const(names)) {
        const bool isDraft = name == DraftFileName;
        // Once MaxEntries entries are read or the byte budget is spent, every later entry is
        // skipped; overLimit records only the count limit.
        if (!isDraft && (loaded.entries.size() >= MaxEntries || overBytes)) {
            overLimit = overLimit || !overBytes;
            continue;
        }
        const QString path = QDir::toNativeSeparators(folderPath + u'/' + name);
        const FileBytes file = readFile(QFile::encodeName(folderPath + u'/' + name));
        // A file that could not be read is left alone rather than set aside, since the failure
        // says nothing of its contents.
        if (file.error != 0) {
            loaded.incomplete = true;
            loaded.problems.append(
                QStringLiteral("Cannot read \"%1\". %2").arg(path, systemError(file.error)));
            continue;
        }
        // For example, with 31 MiB already read, an entry of 2 MiB would pass 32 MiB: it and every
        // entry after it stay unread.
        if (file.bytes && !isDraft && loadedBytes + file.bytes->size() > MaxLoadedBytes) {
            // Left as it is, unread: neither set aside nor counted as read.
            overBytes = true;
            continue;
        }
        if (file.bytes && !isDraft)
            loadedBytes += file.bytes->size();
        QString problem = file.problem;
        bool used = false;
        if (file.bytes && isDraft) {
            if (auto draft = decodeDraft(*file.bytes, &problem)) {
                loaded.draft = std::move(draft);
                used = true;
            }
        } else if (file.bytes) {
            if (auto entry = decodeEntry(*file.bytes, &problem)) {
                // An entry whose id differs from the one in its file name is treated as damaged.
                used = entry->id == entryIdOfFileName(name);
                if (used)
                    loaded.entries.append(std::move(*entry));
                else
                    problem = QStringLiteral("it names another entry than its file name");
            }
        }
        // Without setting aside, a file that cannot be used is skipped and nothing on disk
        // changes.
        if (used || !setAsideDamaged)
            continue;
        loaded.incomplete = true;
        QString newName;
        if (setAside(folderFd, name, &newName))
            loaded.problems.append(
                QStringLiteral("The file \"%1\" was set aside as \"%2\": %3.").arg(path, newName, problem));
        else
            loaded.problems.append(
                QStringLiteral("The file \"%1\" is not used (%2) and cannot be set aside. %3")
                    .arg(path, problem, systemError(errno)));
    }
    loaded.incomplete = loaded.incomplete || overLimit || overBytes;
    if (overBytes)
        loaded.problems.append(
            QStringLiteral("The unsent texts in \"%1\" hold more than %2 MiB; only the first "
                           "ones are read, and the rest stay there until these have gone.")
                .arg(QDir::toNativeSeparators(folderPath))
                .arg(MaxLoadedBytes / (1024 * 1024)));
    if (overLimit)
        loaded.problems.append(QStringLiteral("The folder \"%1\" holds more than %2 unsent texts; only the "
                                              "first %2 are read.")
                                   .arg(QDir::toNativeSeparators(folderPath))
                                   .arg(MaxEntries));
    // The stable sort orders by written time and breaks ties by id, giving the oldest-first order
    // that Loaded promises.
    std::stable_sort(loaded.entries.begin(), loaded.entries.end(), [](const Entry &a, const Entry &b) {
        return a.written != b.written ? a.written < b.written : a.id < b.id;
    });
    return loaded;
}

bool Store::writeDraft(const Draft &draft)
{
    if (draft.text.isEmpty() && draft.images.isEmpty())
        return removeFile(DraftFileName);
    return writeFile(DraftFileName, encodeDraft(draft));
}

bool Store::writeEntry(const Entry &entry)
{
    return writeFile(entryFileName(entry.id), encodeEntry(entry));
}

bool Store::removeEntry(const QString &id)
{
    return removeFile(entryFileName(id));
}

bool Store::writeImage(const QString &name, const QByteArray &bytes)
{
    // The name is the bytes' hash: a copy that reads whole is this very picture, kept for another entry
    // or an earlier try of this one.
    QString why;
    // An existing copy that fails readImage() (not the user's own regular file, or bytes that no
    // longer match the name) is written over.
    if (QFile::exists(folderPath + u'/' + name) && readImage(name, &why))
        return true;
    return writeFile(name, bytes, MaxImageBytes);
}

std::optional<QByteArray> Store::readImage(const QString &name, QString *why)
{
    const QString path = QDir::toNativeSeparators(folderPath + u'/' + name);
    if (!isImageFileName(name)) {
        *why = QStringLiteral("\"%1\" is no picture's name.").arg(path);
        return std::nullopt;
    }
    const int folderFd = openFolder(false);
    if (folderFd < 0) {
        *why = lastError;
        return std::nullopt;
    }
    Fd folder(folderFd);
    const FileBytes file = readFile(QFile::encodeName(folderPath + u'/' + name), MaxImageBytes);
    if (!file.bytes) {
        *why = file.error != 0
                   ? QStringLiteral("Cannot read \"%1\". %2").arg(path, systemError(file.error))
                   : QStringLiteral("The picture \"%1\" is not used: %2.").arg(path, file.problem);
        return std::nullopt;
    }
    // The bytes are hashed again, so a file whose contents no longer match its name is refused.
    if (imageFileName(*file.bytes) != name) {
        *why = QStringLiteral("The picture \"%1\" is not used: it has changed since it was kept.").arg(path);
        return std::nullopt;
    }
    return file.bytes;
}

bool Store::removeImage(const QString &name)
{
    // Only names shaped like a picture's file are removed; any other name returns false before the
    // folder is touched.
    return isImageFileName(name) && removeFile(name);
}

bool Store::writeFile(const QString &name, const QByteArray &bytes, qsizetype maxBytes)
{
    const QString path = QDir::toNativeSeparators(folderPath + u'/' + name);
    // The size is checked before the folder is opened or created.
    if (bytes.size() > maxBytes) {
        lastError = QStringLiteral("Cannot write \"%1\": the text is too long to keep.").arg(path);
        return false;
    }
    // The folder is checked afresh, on a descriptor, before anything goes into it.
    const int folderFd = openFolder(true);
    if (folderFd < 0)
        return false;
    Fd folder(folderFd);
    // Leftover cleanup runs at most once per Store, and only after a folder that passes
    // openFolder().
    if (!leftoversRemoved)
        removeLeftovers(folderFd);
    // Written whole under a temporary name, synced, renamed over the old file (a link there is replaced,
    // never followed), the folder synced: the old file or the new one, never a part, even on a full disk.
    const PrivateFile::WriteResult written =
        PrivateFile::write(QFile::encodeName(folderPath + u'/' + name), bytes);
    if (!written) {
        lastError = QStringLiteral("Cannot write \"%1\". %2").arg(path, systemError(written.error));
        return false;
    }
    lastError.clear();
    return true;
}

bool Store::removeFile(const QString &name)
{
    const QString path = QDir::toNativeSeparators(folderPath + u'/' + name);
    const int folderFd = openFolder(true);
    if (folderFd < 0)
        return false;
    Fd folder(folderFd);
    // A file that is already gone counts as removed.
    if (::unlinkat(folderFd, QFile::encodeName(name).constData(), 0) != 0 && errno != ENOENT) {
        lastError = QStringLiteral("Cannot remove \"%1\". %2").arg(path, systemError(errno));
        return false;
    }
    // Syncing the folder makes the removal last across a crash, just as a write does.
    if (::fsync(folderFd) != 0) {
        lastError = QStringLiteral("Cannot remove \"%1\". %2").arg(path, systemError(errno));
        return false;
    }
    lastError.clear();
    return true;
}

// A save cut short leaves its temporary, ".NAME-PID-XXXXXX", beside the file; the next save of that file
// clears it, but an entry or a picture that is then removed is never saved again. Once a run, what processes
// that are gone left for any of the outbox's names goes.
void Store::removeLeftovers(int folderFd)
{
    // The flag is set first, so a folder that cannot be listed is not retried on every write.
    leftoversRemoved = true;
    DIR *dir = ::fdopendir(::dup(folderFd));
    if (!dir)
        return;
    QStringList targets;
    while (const dirent *e = ::readdir(dir)) {
        const QString name = QFile::decodeName(e->d_name);
        if (!name.startsWith(u'.'))
            continue;
        const qsizetype end = name.indexOf(QStringLiteral(".json-"));
        // ".draft.json-…" has ".json-" at index 6, and mid(1, 10) gives "draft.json". A picture's
        // temporary takes the 70 characters after the dot ("image-" and 64 hex digits) and must
        // have '-' right after them.
        const QString target = end >= 0 ? name.mid(1, end + 5 - 1) : name.mid(1, 6 + 64);
        const bool ours = end >= 0 ? target == DraftFileName || !entryIdOfFileName(target).isEmpty()
                                   : isImageFileName(target) && name.mid(1 + 6 + 64, 1) == u"-";
        // Each target is listed once, so its leftovers are cleared by a single call.
        if (ours && !targets.contains(target))
            targets.append(target);
    }
    ::closedir(dir);
    for (const QString &target : std::as_const(targets))
        PrivateFile::removeLeftovers(QFile::encodeName(folderPath + u'/' + target));
}

} // namespace Vaziv::Outbox
