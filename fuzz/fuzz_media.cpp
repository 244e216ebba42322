// The readers of a picture's outside bytes that are ours: the GIF block walker that drops metadata, and
// the reader of the service's media replies. The walker's output is never longer than its input, starts
// with the input's header, ends with the trailer, and walking it again changes nothing; a media reply
// yields an id fit for a request address.
#include "FuzzCheck.h"
#include "ImagePreparation.h"
#include "MediaUpload.h"

#include <QByteArray>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quietProgramMessages();
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    const QByteArray gif = Vaziv::Media::stripGifMetadata(bytes);
    if (!gif.isNull()) {
        FUZZ_CHECK(gif.size() <= bytes.size());
        FUZZ_CHECK(gif.size() >= 14 && gif.left(6) == bytes.left(6));
        FUZZ_CHECK(gif.endsWith('\x3b'));
        FUZZ_CHECK(Vaziv::Media::stripGifMetadata(gif) == gif);
    }

    const Vaziv::Media::MediaReply reply = Vaziv::Media::parseMediaReply(bytes);
    for (const QChar c : reply.id)
        FUZZ_CHECK((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'));
    FUZZ_CHECK(reply.expiresAfterSecs >= 0);
    FUZZ_CHECK(reply.checkAfterSecs >= 0 && reply.checkAfterSecs <= 3600);
    return 0;
}
