#pragma once

#include "OutboxFormat.h"
#include "OutboxStore.h"
#include "Post.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <optional>

namespace Vaziv::Outbox {

/// How an account's outcome of a post is kept: sent, refused, certainly not sent, or perhaps posted.
AccountState stateOf(const Vaziv::Posting::Result &result);

/// Every text that was typed and not confirmed by the service, kept on disk so that nothing is lost
/// whatever ends the program: the input line's text (the draft), the texts kept for the Up key, and each
/// post from the moment it is sent until every account confirms it or the user discards it.
///
/// Every change is written before the call that makes it returns, except the draft while the user types:
/// that is written after a pause in typing (one single-shot timer, running only while there is something
/// unsaved, so an idle window has nothing to wake it) and at close. A step that moves a text from one file
/// to another writes the new one before it removes the old one, so that a crash in between leaves the
/// text twice, never nowhere; load() keeps it once.
///
/// Nothing is ever sent again by itself from here. A write that fails leaves everything as it is in
/// memory, and the first failure of a run is reported through problem(). Only the GUI thread uses it.
class Outbox : public QObject
{
    Q_OBJECT
public:
    /// How long typing rests before the draft is written.
    static constexpr int DraftPauseMs = 1000;

    /// An outbox in `folder`; nothing is read before load().
    explicit Outbox(const QString &folder = defaultFolder(), QObject *parent = nullptr);
    ~Outbox() override;

    /// Reads what earlier runs kept. An entry found still sending is one whose program ended before an
    /// answer came: it becomes "may have been posted" for good. A text found twice (in the draft and an
    /// entry, or in two entries) is kept once, with the more cautious word of the two, and an entry
    /// every account confirmed is dropped. Each file set aside, and a folder that cannot be used, is
    /// reported through problem().
    void load();

    /// The draft as load() found it or as last saved.
    QString draftText() const { return savedDraft.text; }
    /// The pictures that were in the bar beside the draft, as load() found them or as last saved.
    QList<ImageRef> draftImages() const { return savedDraft.images; }
    /// Keeps the pictures in the bar with the draft: their copies are written now, the draft at once.
    void setDraftImages(const QList<Vaziv::Posting::Image> &images);
    /// What the text in the input line came back from (an unsent entry), while it is there; it outlives
    /// a restart with the draft.
    const std::optional<Entry> &draftOrigin() const { return origin; }
    void setDraftOrigin(const std::optional<Entry> &entry) { origin = entry; }

    /// Where the draft is read from when it is saved: the input line's text, or an empty text when the
    /// line holds nothing to keep (a PIN).
    void setDraftSource(std::function<QString()> source) { draftSource = std::move(source); }
    /// Tells that the draft changed: it is saved once typing has rested for DraftPauseMs. Costs a clock
    /// reading, so it can run on every key.
    void draftEdited();
    /// Saves the draft now, when it differs from the one on disk; an empty text removes the file and
    /// forgets the draft's origin.
    void saveDraftNow();

    /// The unsent entries that are not on their way, in the order they were last written, oldest first.
    QList<Entry> unsent() const;
    std::optional<Entry> entry(const QString &id) const;

    /// Keeps `text`, with the pictures that go with it, for the Up key (written now) and returns its entry.
    /// With `from`, the text is that entry's (or an edit of it) and keeps what is known of it.
    Entry keep(const QString &text, const std::optional<Entry> &from = {},
               const QList<Vaziv::Posting::Image> &images = {});
    /// Makes the entry's text the draft, with the entry as its origin, and removes the entry; returns it.
    /// The caller puts the text into the input line.
    std::optional<Entry> moveToDraft(const QString &id);
    /// Removes the entry for good: the user discarded it.
    bool discard(const QString &id);

    /// Writes a post's entry, sending to `accounts`, before its request may go out, and returns it: its
    /// id is the post's key. A text unchanged since it came back from `from` keeps that entry's id (and
    /// what it knew), so that a network that knows the key can tell a repeat.
    /// A link's card made for the post is kept with it (its picture's copy written first); without one, a
    /// text unchanged since `from` keeps that entry's card, so that a resend posts the same card.
    Entry beginPost(const QString &text, const QStringList &accounts, const std::optional<Entry> &from = {},
                    const QList<Vaziv::Posting::Image> &images = {},
                    const Vaziv::Posting::LinkCard &card = {});
    /// The card kept with `entry`, its picture read back from its copy (left out, and why added to
    /// `problems`, when it cannot be read); a null card when it has none.
    Vaziv::Posting::LinkCard card(const Entry &entry, QStringList *problems = nullptr);
    /// Makes `images` the pictures of the entry `id`: each one's copy is written before the entry names it.
    bool setImages(const QString &id, const QList<Vaziv::Posting::Image> &images);
    /// The pictures of `entry`, read back from their copies. One that cannot be read is left out, and
    /// why is added to `problems`.
    QList<Vaziv::Posting::Image> images(const Entry &entry, QStringList *problems = nullptr);
    QList<Vaziv::Posting::Image> images(const QList<ImageRef> &refs, QStringList *problems = nullptr);
    /// Records how one account ended the post. An entry that every account confirmed is removed, and
    /// nullopt returned; otherwise the entry as it now stands.
    std::optional<Entry> finishPost(const QString &id, const AccountState &outcome);
    /// Records how several accounts ended the post, in one write.
    std::optional<Entry> finishPost(const QString &id, const QList<AccountState> &outcomes);

    /// Whether a write has failed in this run.
    bool writeFailed() const { return failed; }

Q_SIGNALS:
    /// The unsent entries changed.
    void changed();
    /// Something the user should hear of once: the first failure to write in a run, or a problem load()
    /// met. Names paths and reasons, never a text.
    void problem(const QString &message);

private:
    void saveLater();
    bool wrote(bool ok);
    bool writeEntry(const Entry &entry);
    bool removeEntry(const QString &id);
    Entry newEntry(const QString &text) const;
    QList<ImageRef> keepImages(const QList<Vaziv::Posting::Image> &images);
    void dropUnusedImages(const QList<ImageRef> &images);

    Store store;
    QHash<QString, Entry> entries;
    Draft savedDraft;
    std::optional<Entry> origin;
    std::optional<Entry> savedOrigin;
    QList<ImageRef> draftPictures; // in the bar now; saved with the draft
    QSet<QString> copiesWritten;   // the pictures' copies this run wrote or read whole
    std::function<QString()> draftSource;
    QTimer draftTimer;
    QElapsedTimer sinceEdit;
    bool failed = false;
};

} // namespace Vaziv::Outbox
