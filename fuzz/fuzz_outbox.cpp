// The outbox's reader on arbitrary bytes, as a damaged or planted file would hold them: an entry and a draft.
// What it takes must be what its writer would have written: it writes back to the same value, and reads
// again as the same. Anything it refuses is said why.
#include "FuzzCheck.h"
#include "OutboxFormat.h"

#include <QByteArray>
#include <QString>

using namespace Vaziv::Outbox;

namespace {

void checkEntry(const Entry &entry)
{
    FUZZ_CHECK(isEntryId(entry.id));
    FUZZ_CHECK(entry.created.isValid() && entry.written.isValid());
    // A text read from UTF-8 has no half of a surrogate pair.
    FUZZ_CHECK(withPairedSurrogates(entry.text) == entry.text);
    for (const AccountState &account : entry.accounts)
        FUZZ_CHECK(!account.account.isEmpty());
    // A picture's name is one of the folder's own: never a path, never another file.
    FUZZ_CHECK(entry.images.size() <= MaxImages);
    for (const ImageRef &image : entry.images) {
        FUZZ_CHECK(isImageFileName(image.file) && !image.file.contains(u'/'));
        FUZZ_CHECK(image.mimeType.startsWith("image/"));
        FUZZ_CHECK(image.size.width() > 0 && image.size.height() > 0);
    }
    const QByteArray again = encodeEntry(entry);
    QString why;
    const std::optional<Entry> back = decodeEntry(again, &why);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == entry);
    FUZZ_CHECK(encodeEntry(*back) == again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    QString why;
    if (const std::optional<Entry> entry = decodeEntry(bytes, &why)) {
        FUZZ_CHECK(bytes.size() <= MaxFileBytes);
        checkEntry(*entry);
    } else {
        FUZZ_CHECK(!why.isEmpty());
    }

    why.clear();
    if (const std::optional<Draft> draft = decodeDraft(bytes, &why)) {
        FUZZ_CHECK(bytes.size() <= MaxFileBytes);
        FUZZ_CHECK(withPairedSurrogates(draft->text) == draft->text);
        if (draft->origin)
            checkEntry(*draft->origin);
        const QByteArray again = encodeDraft(*draft);
        const std::optional<Draft> back = decodeDraft(again);
        FUZZ_CHECK(back.has_value());
        FUZZ_CHECK(*back == *draft);
    } else {
        FUZZ_CHECK(!why.isEmpty());
    }
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    quietProgramMessages();
    return 0;
}
