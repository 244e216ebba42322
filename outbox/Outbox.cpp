#include "Outbox.h"

#include <QDateTime>
#include <QLoggingCategory>

// Paths and reasons only: a text that was typed never reaches a log.
Q_LOGGING_CATEGORY(lcOutbox, "vaziv.outbox", QtInfoMsg)

namespace Vaziv::Outbox {

AccountState stateOf(const Vaziv::Posting::Result &result)
{
    using Vaziv::Posting::Outcome;
    const State state = result.outcome == Outcome::Sent      ? State::Sent
                        : result.outcome == Outcome::Refused ? State::Refused
                        : result.outcome == Outcome::NotSent ? State::NotSent
                                                             : State::MayHavePosted;
    return {result.account.isEmpty() ? QStringLiteral("twitter") : result.account, state, result.httpStatus,
            result.outcome == Outcome::Sent ? QString() : result.reason};
}
namespace {

const QString EndedReason = QStringLiteral("Vaziv ended before the service answered.");

int caution(const Entry &entry)
{
    switch (entry.kind()) {
    case Kind::MayHavePosted:
        return 2;
    case Kind::Refused:
        return 1;
    case Kind::NotSent:
        break;
    }
    return 0;
}

// A post on its way when its program ended got no answer: whether the service has it nobody can say.
bool settle(Entry &entry)
{
    bool changed = false;
    for (AccountState &account : entry.accounts) {
        if (account.state == State::Sending) {
            account.state = State::MayHavePosted;
            if (account.reason.isEmpty())
                account.reason = EndedReason;
            changed = true;
        }
    }
    return changed;
}

// The copies an entry names: its pictures and its card's.
QList<ImageRef> picturesOf(const Entry &entry)
{
    QList<ImageRef> all = entry.images;
    if (entry.card && entry.card->thumb)
        all.append(*entry.card->thumb);
    return all;
}

bool confirmedEverywhere(const Entry &entry)
{
    if (entry.accounts.isEmpty())
        return false;
    for (const AccountState &account : entry.accounts) {
        if (account.state != State::Sent)
            return false;
    }
    return true;
}

// Half of a surrogate pair (the cut at the limit can part one) cannot go through UTF-8: it is kept as the
// replacement character that the wire would carry in its place, so that what is in memory is what is on
// disk.
QString storable(const QString &text)
{
    QString out = text;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const QChar c = out.at(i);
        if (c.isHighSurrogate() && i + 1 < out.size() && out.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            out[i] = QChar(QChar::ReplacementCharacter);
    }
    return out;
}

} // namespace

Outbox::Outbox(const QString &folder, QObject *parent)
    : QObject(parent)
    , store(folder)
{
    draftTimer.setParent(this);
    draftTimer.setSingleShot(true);
    draftTimer.setObjectName(QStringLiteral("draftTimer"));
    connect(&draftTimer, &QTimer::timeout, this, &Outbox::saveLater);
}

Outbox::~Outbox() = default;

void Outbox::load()
{
    const Loaded loaded = store.load(true);
    for (const QString &message : loaded.problems) {
        qCWarning(lcOutbox).noquote() << message;
        Q_EMIT problem(message);
    }
    // A folder that cannot be used has been named; every write would only say so again.
    failed = failed || !loaded.folderUsable;
    QList<Entry> kept;
    for (Entry entry : loaded.entries) {
        if (confirmedEverywhere(entry)) {
            removeEntry(entry.id);
            continue;
        }
        if (settle(entry))
            writeEntry(entry);
        auto same = std::find_if(kept.begin(), kept.end(), [&](const Entry &e) {
            return e.text == entry.text && e.images == entry.images;
        });
        if (same == kept.end()) {
            kept.append(entry);
        } else if (caution(entry) > caution(*same)) {
            removeEntry(same->id);
            *same = entry;
        } else {
            removeEntry(entry.id);
        }
    }
    if (loaded.draft) {
        Draft draft = *loaded.draft;
        bool rewrite = draft.origin && settle(*draft.origin);
        // A text of its own with no pictures, or the very entry it came back from.
        auto same = std::find_if(kept.begin(), kept.end(), [&](const Entry &e) {
            return e.text == draft.text &&
                   (draft.origin ? draft.origin->images == e.images : e.images.isEmpty());
        });
        std::optional<QString> redundant;
        if (same != kept.end()) {
            if (!draft.origin || caution(*same) >= caution(*draft.origin))
                draft.origin = *same;
            redundant = same->id;
            kept.erase(same);
            rewrite = true;
        }
        if (rewrite)
            wrote(store.writeDraft(draft));
        // Only once the draft holds the text.
        if (redundant)
            removeEntry(*redundant);
        savedDraft = draft;
        origin = savedOrigin = draft.origin;
        draftPictures = draft.images;
    }
    entries.clear();
    for (const Entry &entry : std::as_const(kept))
        entries.insert(entry.id, entry);
    // What no entry names is a copy whose entry is gone or never got written; with a file unread, it
    // may be that one's, and stays.
    if (loaded.folderUsable && !loaded.incomplete) {
        QList<ImageRef> found;
        for (const QString &name : loaded.imageFiles)
            found.append(ImageRef{name, {}, {}, {}, false});
        dropUnusedImages(found);
    }
    Q_EMIT changed();
}

void Outbox::draftEdited()
{
    sinceEdit.start();
    if (!draftTimer.isActive())
        draftTimer.start(DraftPauseMs);
}

void Outbox::saveLater()
{
    // One timer for the whole stretch of typing: it is not restarted on every key, only moved on here.
    const qint64 rest = DraftPauseMs - sinceEdit.elapsed();
    if (rest > 0)
        draftTimer.start(int(rest));
    else
        saveDraftNow();
}

void Outbox::saveDraftNow()
{
    draftTimer.stop();
    const QString text = storable(draftSource ? draftSource() : savedDraft.text);
    if (text.isEmpty())
        origin.reset();
    if (text == savedDraft.text && origin == savedOrigin && draftPictures == savedDraft.images)
        return;
    const Draft draft{text, QDateTime::currentDateTimeUtc(), origin, draftPictures};
    if (wrote(store.writeDraft(draft))) {
        const std::optional<Entry> was = std::exchange(savedOrigin, origin);
        QList<ImageRef> unused = std::exchange(savedDraft, draft).images;
        if (was)
            unused += picturesOf(*was);
        dropUnusedImages(unused);
    }
}

void Outbox::setDraftImages(const QList<Vaziv::Posting::Image> &images)
{
    const QList<ImageRef> before = std::exchange(draftPictures, keepImages(images));
    if (draftPictures != before)
        saveDraftNow();
    dropUnusedImages(before);
}

QList<Entry> Outbox::unsent() const
{
    QList<Entry> list;
    for (const Entry &entry : entries) {
        if (!entry.sending())
            list.append(entry);
    }
    // In the order they were last kept: a text swapped out by Up goes to the end of the queue.
    std::sort(list.begin(), list.end(), [](const Entry &a, const Entry &b) {
        return a.written != b.written ? a.written < b.written : a.id < b.id;
    });
    return list;
}

std::optional<Entry> Outbox::entry(const QString &id) const
{
    const auto it = entries.constFind(id);
    if (it == entries.constEnd())
        return std::nullopt;
    return *it;
}

Entry Outbox::newEntry(const QString &text) const
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QString id = newEntryId();
    while (entries.contains(id))
        id = newEntryId();
    return Entry{id, storable(text), now, now, {}, {}};
}

Entry Outbox::keep(const QString &text, const std::optional<Entry> &from,
                   const QList<Vaziv::Posting::Image> &images)
{
    Entry entry = newEntry(text);
    entry.images = keepImages(images);
    if (from) {
        // The text it came back as, edited or not, is still the one the service may have.
        entry.accounts = from->accounts;
        entry.created = from->created;
        if (from->text == entry.text && !entries.contains(from->id))
            entry.id = from->id;
    }
    writeEntry(entry);
    entries.insert(entry.id, entry);
    Q_EMIT changed();
    return entry;
}

std::optional<Entry> Outbox::moveToDraft(const QString &id)
{
    const std::optional<Entry> found = entry(id);
    if (!found)
        return std::nullopt;
    draftTimer.stop();
    const Draft draft{found->text, QDateTime::currentDateTimeUtc(), found, draftPictures};
    if (wrote(store.writeDraft(draft))) {
        savedDraft = draft;
        savedOrigin = found;
    }
    origin = found;
    // Removed only once the draft holds the text: a crash in between leaves it twice, which load() mends.
    removeEntry(id);
    entries.remove(id);
    Q_EMIT changed();
    return found;
}

bool Outbox::discard(const QString &id)
{
    if (!entries.contains(id))
        return false;
    removeEntry(id);
    const Entry gone = entries.take(id);
    dropUnusedImages(picturesOf(gone));
    Q_EMIT changed();
    return true;
}

Entry Outbox::beginPost(const QString &text, const QStringList &accounts, const std::optional<Entry> &from,
                        const QList<Vaziv::Posting::Image> &images, const Vaziv::Posting::LinkCard &card)
{
    Entry entry = from && from->text == storable(text) ? *from : newEntry(text);
    QList<ImageRef> before = std::exchange(entry.images, keepImages(images));
    if (!card.isNull()) {
        if (entry.card && entry.card->thumb)
            before.append(*entry.card->thumb);
        CardRef kept{card.uri, card.title, card.description, std::nullopt};
        if (!card.thumb.bytes.isEmpty()) {
            const QList<ImageRef> thumb = keepImages({card.thumb});
            if (!thumb.isEmpty())
                kept.thumb = thumb.first();
        }
        entry.card = kept;
    }
    entry.written = QDateTime::currentDateTimeUtc();
    entry.accounts.clear();
    for (const QString &account : accounts)
        entry.accounts.append(AccountState{account, State::Sending, 0, {}});
    writeEntry(entry);
    entries.insert(entry.id, entry);
    dropUnusedImages(before);
    return entry;
}

bool Outbox::setImages(const QString &id, const QList<Vaziv::Posting::Image> &images)
{
    auto it = entries.find(id);
    if (it == entries.end())
        return false;
    const QList<ImageRef> before = std::exchange(it->images, keepImages(images));
    const bool ok = writeEntry(*it);
    dropUnusedImages(before);
    return ok && it->images.size() == images.size();
}

Vaziv::Posting::LinkCard Outbox::card(const Entry &entry, QStringList *problems)
{
    if (!entry.card)
        return {};
    Vaziv::Posting::LinkCard card{entry.card->uri, entry.card->title, entry.card->description, {}};
    if (entry.card->thumb) {
        const QList<Vaziv::Posting::Image> thumb = images({*entry.card->thumb}, problems);
        if (!thumb.isEmpty())
            card.thumb = thumb.first();
    }
    return card;
}

QList<Vaziv::Posting::Image> Outbox::images(const Entry &entry, QStringList *problems)
{
    return images(entry.images, problems);
}

QList<Vaziv::Posting::Image> Outbox::images(const QList<ImageRef> &refs, QStringList *problems)
{
    QList<Vaziv::Posting::Image> out;
    for (const ImageRef &ref : refs) {
        QString why;
        if (std::optional<QByteArray> bytes = store.readImage(ref.file, &why)) {
            copiesWritten.insert(ref.file);
            out.append({*bytes, ref.mimeType, ref.altText, ref.size, ref.animated});
        } else {
            qCWarning(lcOutbox).noquote() << why;
            if (problems)
                problems->append(why);
        }
    }
    return out;
}

QList<ImageRef> Outbox::keepImages(const QList<Vaziv::Posting::Image> &images)
{
    QList<ImageRef> refs;
    for (const Vaziv::Posting::Image &image : images) {
        if (refs.size() >= MaxImages)
            break;
        // A picture whose copy cannot be written is not named: the entry never points at nothing. It
        // still goes with the post from memory.
        if (image.bytes.size() > MaxImageBytes)
            continue;
        // A copy this run has written or read whole is there until this run removes it.
        const QString name = imageFileName(image.bytes);
        if (!copiesWritten.contains(name)) {
            if (!wrote(store.writeImage(name, image.bytes)))
                continue;
            copiesWritten.insert(name);
        }
        refs.append({name, image.mimeType, image.altText, image.size, image.animated});
    }
    return refs;
}

void Outbox::dropUnusedImages(const QList<ImageRef> &images)
{
    const auto names = [](const std::optional<Entry> &entry, const QString &file) {
        if (!entry)
            return false;
        for (const ImageRef &ref : entry->images)
            if (ref.file == file)
                return true;
        return entry->card && entry->card->thumb && entry->card->thumb->file == file;
    };
    const auto inDraft = [this](const QString &file) {
        for (const ImageRef &ref : draftPictures + savedDraft.images)
            if (ref.file == file)
                return true;
        return false;
    };
    QStringList removed;
    for (const ImageRef &image : images) {
        if (removed.contains(image.file) || names(origin, image.file) || names(savedOrigin, image.file) ||
            inDraft(image.file))
            continue;
        bool used = false;
        for (const Entry &entry : std::as_const(entries))
            used = used || names(entry, image.file);
        if (used)
            continue;
        store.removeImage(image.file);
        copiesWritten.remove(image.file);
        removed.append(image.file);
    }
}

std::optional<Entry> Outbox::finishPost(const QString &id, const AccountState &outcome)
{
    return finishPost(id, QList<AccountState>{outcome});
}

std::optional<Entry> Outbox::finishPost(const QString &id, const QList<AccountState> &outcomes)
{
    auto it = entries.find(id);
    if (it == entries.end())
        return std::nullopt;
    for (const AccountState &outcome : outcomes) {
        auto account = std::find_if(it->accounts.begin(), it->accounts.end(),
                                    [&](const AccountState &a) { return a.account == outcome.account; });
        if (account == it->accounts.end())
            it->accounts.append(outcome);
        else
            *account = outcome;
    }
    it->written = QDateTime::currentDateTimeUtc();
    if (confirmedEverywhere(*it)) {
        removeEntry(id);
        const QList<ImageRef> images = picturesOf(*it);
        entries.erase(it);
        dropUnusedImages(images);
        return std::nullopt;
    }
    const Entry entry = *it;
    writeEntry(entry);
    if (!entry.sending())
        Q_EMIT changed();
    return entry;
}

bool Outbox::writeEntry(const Entry &entry)
{
    // The bound is on what is kept on disk; the text stays in memory all the same.
    if (!entries.contains(entry.id) && entries.size() >= MaxEntries) {
        if (!failed) {
            failed = true;
            const QString message =
                QStringLiteral(
                    "More than %1 unsent texts are kept: later ones last only until Vaziv is closed.")
                    .arg(MaxEntries);
            qCWarning(lcOutbox).noquote() << message;
            Q_EMIT problem(message);
        }
        return false;
    }
    return wrote(store.writeEntry(entry));
}

bool Outbox::removeEntry(const QString &id)
{
    return wrote(store.removeEntry(id));
}

bool Outbox::wrote(bool ok)
{
    if (ok || failed)
        return ok;
    failed = true;
    const QString message =
        store.errorString() + QStringLiteral(" Texts not yet posted are kept only until Vaziv is closed.");
    qCWarning(lcOutbox).noquote() << message;
    Q_EMIT problem(message);
    return false;
}

} // namespace Vaziv::Outbox
