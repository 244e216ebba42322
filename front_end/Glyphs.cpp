#include "Glyphs.h"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>
#include <cmath>

namespace {

// Straight edges lie on whole design pixels, so that at 16 pixels (and every whole multiple of it) they
// fall on pixel boundaries and stay crisp; only the slants and the key's ring are antialiased.
QPainterPath glyphPath(Glyph glyph)
{
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    switch (glyph) {
    case Glyph::Send:
        // A paper plane seen from above, its nose to the right and its fold a notch of two whole rows.
        path.moveTo(1, 1);
        path.lineTo(15, 8);
        path.lineTo(1, 15);
        path.lineTo(1, 9);
        path.lineTo(8, 9);
        path.lineTo(8, 7);
        path.lineTo(1, 7);
        path.closeSubpath();
        break;
    case Glyph::Key: {
        QPainterPath ring;
        ring.addEllipse(QRectF(0, 2, 9, 9)); // its bow, on whole pixels at either end
        QPainterPath hole;
        hole.addEllipse(QPointF(4.5, 6.5), 2, 2);
        QPainterPath blade;
        blade.addRect(8, 5, 8, 3);  // the shaft
        blade.addRect(11, 8, 2, 3); // two teeth
        blade.addRect(14, 8, 2, 2);
        path = ring.united(blade).subtracted(hole);
        break;
    }
    }
    return path;
}

class GlyphEngine : public QIconEngine
{
public:
    GlyphEngine(Glyph glyph, const QPalette &palette)
        : glyph(glyph)
        , palette(palette)
    {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override
    {
        const QSizeF design = glyphSize(glyph);
        const qreal scale = qMin(rect.width() / design.width(), rect.height() / design.height());
        const QSizeF drawn = design * scale;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // Centred on whole pixels, or every straight edge would fall between two.
        painter->translate(rect.x() + qRound((rect.width() - drawn.width()) / 2),
                           rect.y() + qRound((rect.height() - drawn.height()) / 2));
        painter->scale(scale, scale);
        painter->setPen(Qt::NoPen);
        painter->setBrush(palette.color(mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active,
                                        QPalette::WindowText));
        painter->drawPath(glyphPath(glyph));
        painter->restore();
    }

    // `size` is in device pixels: a request at 200 % asks for twice the pixels and gets them drawn so.
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pixmap;
    }

    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        QPixmap drawn = pixmap(size, mode, state);
        drawn.setDevicePixelRatio(scale);
        return drawn;
    }

    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override { return size; }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {glyphSize(glyph)}; }
    QString key() const override { return QStringLiteral("VazivGlyph"); }
    QIconEngine *clone() const override { return new GlyphEngine(glyph, palette); }

private:
    Glyph glyph;
    QPalette palette;
};

} // namespace

QSize glyphSize(Glyph glyph)
{
    return glyph == Glyph::Send ? QSize(16, 16) : QSize(16, 13);
}

QIcon glyphIcon(Glyph glyph, const QPalette &palette)
{
    return QIcon(new GlyphEngine(glyph, palette));
}

double luminance(const QColor &c)
{
    const auto channel = [](double v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor legibleOn(const QColor &wanted, const QColor &window)
{
    const double back = luminance(window);
    QColor shown = wanted;
    // Pure red has no lighter shade of itself, so a dark window moves it towards white.
    for (int i = 0; i < 40 && contrast(shown, window) < 4.5; ++i)
        shown = back < 0.18 ? QColor::fromRgbF(shown.redF() + (1 - shown.redF()) * 0.1,
                                               shown.greenF() + (1 - shown.greenF()) * 0.1,
                                               shown.blueF() + (1 - shown.blueF()) * 0.1)
                            : shown.darker(110);
    return shown;
}
