#pragma once

#include <QStringView>

#include <vector>

// The links of a text as the service's text library extracts them (PostLinks.cpp); used by the count in
// PostText.cpp.

struct LinkSpan
{
    qsizetype start; // where the link begins
    qsizetype end;   // where it ends
    // The link's text is the text from `start` to `end` without the part from `skipFrom` to `skipTo`:
    // a host without a scheme that goes on past its last ASCII host keeps its path all the same.
    qsizetype skipFrom;
    qsizetype skipTo;

    /// How many units from `start` the count takes as the one link: as many as the link's text has.
    qsizetype length() const { return end - start - (skipTo - skipFrom); }
};

/// Appends the links of `text`, in order, to `links`. `text` is taken as it is: the count hands over its
/// normalization form C.
void FindLinks(QStringView text, std::vector<LinkSpan> &links);
