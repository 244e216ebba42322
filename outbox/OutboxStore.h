#pragma once

#include "OutboxFormat.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace Vaziv::Outbox {

/// The outbox's folder: $XDG_STATE_HOME/Vaziv (~/.local/state/Vaziv); empty when no home can be found.
QString defaultFolder();

/// What Store::load() found.
struct Loaded
{
    std::optional<Draft> draft;
    QList<Entry> entries; ///< in the order they were last written, oldest first
    /// One message for each file set aside or left unread, and for a folder that cannot be used: fit for
    /// the user and the log, naming paths and reasons, never a text.
    QStringList problems;
    /// Whether the folder could be opened (or, when looking without touching, is simply not there yet).
    bool folderUsable = true;
    /// The pictures' files in the folder, whether an entry names them or not.
    QStringList imageFiles;
    /// Whether a file was set aside or left unread: what it named may be among imageFiles.
    bool incomplete = false;
};

/// The outbox's files in one folder for the user alone, made with the shared helper. Every file is
/// written whole or not at all, as SQLite and QSaveFile write theirs: to a new temporary file of mode 0600
/// in the same folder, fsync, rename over the old one, fsync of the folder, so that a crash or a power
/// cut leaves the old file or the new one, and a full disk leaves the old one. Nothing is read or written
/// through a link, in a folder that is a link or another user's, or in a file that is another user's.
/// Only the GUI thread uses it; each call opens the folder afresh, so a folder removed meanwhile is made
/// again rather than written into while it is gone.
class Store
{
public:
    explicit Store(const QString &folder);

    QString folder() const { return folderPath; }

    /// Reads the draft and every unsent entry. With `setAside`, the folder is made when missing, and a
    /// file that is not what the writer writes (damaged, a link, not a regular file, another user's,
    /// larger than MaxFileBytes) is renamed out of the way under a name of its own, never overwritten or
    /// removed, and named in `problems`; it is then never read again. Without it, nothing on disk changes.
    Loaded load(bool setAside = true);

    /// Writes the draft in place of the one there; a draft with an empty text and no pictures removes the
    /// file. False,
    /// with errorString(), when that fails; the earlier file is then whole.
    bool writeDraft(const Draft &draft);
    /// Writes the entry in place of its earlier version.
    bool writeEntry(const Entry &entry);
    /// Removes the entry's file; true also when it was not there.
    bool removeEntry(const QString &id);

    /// Writes a picture's bytes under imageFileName() of them, which goes to `name`, unless a whole copy
    /// is there already.
    bool writeImage(const QByteArray &bytes, QString *name);
    /// The bytes of the picture's file `name`, or nullopt with a reason fit for the user in `why`: missing,
    /// not the user's own regular file, or bytes that are not the ones it was named for.
    std::optional<QByteArray> readImage(const QString &name, QString *why);
    /// Removes a picture's file; true also when it was not there.
    bool removeImage(const QString &name);

    /// Why the last write or removal failed, naming the path; empty after one that worked.
    QString errorString() const { return lastError; }

private:
    int openFolder(bool create);
    bool writeFile(const QString &name, const QByteArray &bytes, qsizetype maxBytes = MaxFileBytes);
    bool removeFile(const QString &name);
    void removeLeftovers(int folderFd);

    QString folderPath;
    QString lastError;
    bool leftoversRemoved = false;
    quint64 tempCounter = 0;
};

} // namespace Vaziv::Outbox
