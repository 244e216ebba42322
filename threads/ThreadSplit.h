#pragma once

#include "MastodonText.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <functional>

// A long text cut into the parts of a thread, each within the room of every network it goes to. Pure
// functions, so they can be tested and fuzzed on any text.
namespace Vaziv::Threads {

/// How one network measures a post's text, and the most it takes.
struct PartRule
{
    std::function<int(QStringView)> count;
    int limit = 0;
};

/// The service's weighted length against its 280.
PartRule serviceRule();
/// A Mastodon server's count against its limit (500 unless its instance document says otherwise).
PartRule mastodonRule(const Vaziv::Mastodon::CountRules &rules = {});
/// Bluesky's graphemes (and a tenth of the bytes) against its 300.
PartRule blueskyRule();

/// The number a part of a thread of `count` ends with when it is sent: " n/N", `n` counted from 1.
QString partNumber(int n, int count);

/// Whether `part` fits every one of `rules`, its number for place `n` of `count` included when `numbered`
/// and `count` is two or more.
bool partFits(QStringView part, const QList<PartRule> &rules, int n = 1, int count = 1,
              bool numbered = false);

/// `text` as the parts of a thread, each within every one of `rules` (with its number " n/N" when
/// `numbered` and there are two parts or more; the parts themselves are without it).
///
/// A text that fits whole is one part, as it is. Otherwise each part is the longest start of what is left
/// that fits, ended at the best break within it: a paragraph's end (a blank line), wherever it falls; else a
/// sentence's end (".", "!", "?" or "…" before a blank, a line's end, or CJK "。", "！", "？" with no blank
/// needed), a clause's end (",", ";", ":", a dash, or CJK "、", "，", "；", "："), or a break between words
/// (a blank, or where Unicode's line breaking allows one, as between CJK characters or after a hyphen), each
/// only where it leaves the part at least half of what would fit, in that order; a cut between two
/// user-perceived characters when nothing else does. A cut never falls inside a link, a mention or a
/// hashtag; one longer than a whole part stands alone in a part that is over its room. Blanks at a break
/// belong to neither part. No rules, or a text of blanks, gives the text as it is.
QStringList splitThread(const QString &text, const QList<PartRule> &rules, bool numbered);

} // namespace Vaziv::Threads
