// The count as the program has it, for scripts/count-oracle to set against the service's own library.
// Each line in is a text as hexadecimal UTF-16 units, four digits each; each line out is
//   weight CUT_LENGTH [START END URL_UNITS]...
// with the weighted length, the length of the cut to the limit, and the links the text holds as it is.
#include "PostText.h"

#include <cstdio>
#include <iostream>
#include <string>

namespace {

QString fromHex(const std::string &line)
{
    QString text;
    for (size_t i = 0; i + 4 <= line.size(); i += 4)
        text.append(QChar(char16_t(std::stoul(line.substr(i, 4), nullptr, 16))));
    return text;
}

std::string toHex(const QString &text)
{
    std::string out;
    char unit[8];
    for (QChar c : text) {
        std::snprintf(unit, sizeof unit, "%04x", c.unicode());
        out += unit;
    }
    return out.empty() ? "-" : out;
}

} // namespace

int main()
{
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        const QString text = fromHex(line);
        std::cout << WeightedLength(text) << ' ' << CutToWeight(text).size();
        for (const TextLink &link : LinksIn(text))
            std::cout << ' ' << link.start << ' ' << link.end << ' ' << toHex(link.url);
        std::cout << '\n';
    }
    return 0;
}
