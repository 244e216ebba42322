#pragma once

#include <QString>

namespace Vaziv {

/// `text` without the "/" characters at its end: a configured address or folder names the same place with
/// or without them, and the program appends its own. "/" alone becomes the empty text.
inline QString withoutTrailingSlashes(QString text)
{
    while (text.endsWith(u'/'))
        text.chop(1);
    return text;
}

} // namespace Vaziv
