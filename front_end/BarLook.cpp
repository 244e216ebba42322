#include "BarLook.h"

#include "Glyphs.h"

#include <QtGlobal>

QFont windowFont()
{
    QFont font(QStringLiteral("Tahoma"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    return font;
}

// The link's own blue where it stands out from the window; on a theme where it would not (a dark one),
// the theme's link colour, moved away from the window's where even that falls short.
QColor linkColor(const QPalette &palette)
{
    const QColor blue(0, 0, 255);
    const QColor window = palette.color(QPalette::Window);
    if (contrast(blue, window) >= BarLook::MinContrast)
        return blue;
    QColor link = palette.color(QPalette::Link);
    const bool darkWindow = luminance(window) < 0.18;
    for (int i = 0; i < 30 && contrast(link, window) < BarLook::MinContrast; ++i)
        link = darkWindow ? link.lighter(110) : link.darker(110);
    return link;
}

QColor glowColor(const QColor &linkText)
{
    return contrast(linkText, Qt::white) >= contrast(linkText, Qt::black) ? Qt::white : Qt::black;
}

QPalette inputLinePalette(const QPalette &window)
{
    QPalette edit = window;
    edit.setColor(QPalette::Base, window.color(QPalette::Button));
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        QColor highlight = edit.color(group, QPalette::Highlight);
        const QColor text = edit.color(group, QPalette::HighlightedText);
        for (int i = 0; i < 20 && contrast(highlight, text) < BarLook::MinContrast; ++i)
            highlight = luminance(text) > 0.5 ? highlight.darker(110) : highlight.lighter(110);
        edit.setColor(group, QPalette::Highlight, highlight);
    }
    return edit;
}

QString promptEditResult(const QString &prompt, const QString &edited, std::pair<int, int> at)
{
    // What the edit put in place of the span it was made at; an edit that fits no span there (a drop
    // somewhere else, a deletion) is told by what it left of the prompt's two ends.
    const auto [from, to] = at;
    const qsizetype kept = prompt.size() - (to - from);
    QString inserted;
    if (edited.size() >= kept && edited.startsWith(QStringView(prompt).left(from)) &&
        edited.endsWith(QStringView(prompt).mid(to))) {
        inserted = edited.mid(from, edited.size() - kept);
    } else {
        qsizetype head = 0;
        const qsizetype shorter = qMin(edited.size(), prompt.size());
        while (head < shorter && edited[head] == prompt[head])
            ++head;
        qsizetype tail = 0;
        while (tail < shorter - head && edited[edited.size() - 1 - tail] == prompt[prompt.size() - 1 - tail])
            ++tail;
        inserted = edited.mid(head, edited.size() - head - tail);
    }
    return inserted;
}
