// The two readers of what reaches the OAuth 2.0 login from outside: the token endpoint's reply and the
// request the browser sends to the loopback callback. Whatever the bytes, a reply is either a usable pair
// (a printable access token, an expiry that makes sense) or an error with a code; a callback yields a code
// only when its state is the login's, and the code is printable.
#include "FuzzCheck.h"
#include "OAuth2.h"

#include <QByteArray>
#include <QString>

using namespace Vaziv::OAuth2;

namespace {

bool printable(const QString &text)
{
    for (const QChar c : text)
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7F)
            return false;
    return !text.isEmpty();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the reader and, for a reply, its status.
    const QByteArray bytes(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    if (data[0] & 1) {
        static const int statuses[] = {200, 200, 200, 400, 401, 429, 500, 503};
        const int status = statuses[(data[0] >> 1) & 7];
        const TokenReply reply = parseTokenReply(status, bytes);
        if (reply.ok) {
            FUZZ_CHECK(status == 200);
            FUZZ_CHECK(printable(reply.accessToken) && reply.accessToken.size() <= 4096);
            FUZZ_CHECK(reply.refreshToken.isEmpty() || printable(reply.refreshToken));
            FUZZ_CHECK(reply.expiresIn >= 0 && reply.error.isEmpty());
            FUZZ_CHECK(!bearerLine(reply.accessToken).contains(u'\n'));
        } else {
            FUZZ_CHECK(!reply.error.isEmpty() && reply.error.size() <= 64);
            FUZZ_CHECK(!tokenProblem(reply).isEmpty());
            FUZZ_CHECK(isTransient(reply) ==
                       (status == 429 || status >= 500 || reply.error == u"rate_limited" ||
                        reply.error == u"temporarily_unavailable"));
        }
        return 0;
    }
    const QString state = QStringLiteral("S0123456789abcdefghijklmnopqrstuvwxyzABCDEF");
    const CallbackRequest request = readCallbackRequest(bytes, state);
    FUZZ_CHECK(request.status == 200 || !request.page.isEmpty());
    if (request.status == 200 && request.callback.kind == Callback::Kind::Code) {
        FUZZ_CHECK(printable(request.callback.code));
        FUZZ_CHECK(bytes.startsWith("GET /callback?"));
        FUZZ_CHECK(bytes.contains(state.toLatin1()));
    }
    if (request.status != 200)
        FUZZ_CHECK(request.callback.kind == Callback::Kind::Malformed && request.callback.code.isEmpty());
    return 0;
}
