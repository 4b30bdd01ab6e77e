#include "TolvaneAppUI/Kit.h"

#include <QApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QWidget>

#include "HostCore/Core/Brand.h"
#include "TolvaneAppUI/UiParts.h"

namespace tolvane::ui {

QColor qcolour(const ThemeColour& colour, Look look) {
    const Rgba c = colour.resolve(look);
    return QColor::fromRgbF(static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue),
                            static_cast<float>(c.alpha));
}

Look lookOf(const QWidget* widget) {
    const QPalette palette = widget ? widget->palette() : QApplication::palette();
    return palette.color(QPalette::Window).lightness() < 128 ? Look::dark : Look::light;
}

namespace {

class MarkTile final : public QWidget {
public:
    explicit MarkTile(int size) : size_(size) {
        setObjectName("markTile");
        setFixedSize(size, size);
        setAccessibleName(QString());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const Look look = lookOf(this);
        const kit::TileGeometry g = kit::markTile(size_);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QLinearGradient fill(0, 0, 0, size_);
        fill.setColorAt(0, qcolour(theme::markFill, look));
        fill.setColorAt(0.5, qcolour(theme::markFill, look));
        fill.setColorAt(1, qcolour(theme::markShade, look));
        QPainterPath tile;
        tile.addRoundedRect(QRectF(0.5, 0.5, size_ - 1, size_ - 1), g.corner, g.corner);
        painter.fillPath(tile, fill);
        painter.setPen(QPen(qcolour(theme::glassEdge, look), 1));
        painter.drawPath(tile);
        const QRectF markBox((size_ - g.markWidth) / 2, (size_ - g.markHeight) / 2, g.markWidth, g.markHeight);
        drawTileMark(painter, markBox, qcolour(theme::markInk, look));
    }

private:
    int size_;
};

}  // namespace

QWidget* makeMarkTile(int size) { return new MarkTile(size); }

void stylePill(QLabel* label, kit::PillKind kind, Look look) {
    const kit::PillLook pill = kit::pillLook(kind);
    const std::string text = pill.textColour ? pill.textColour->css(look) : std::string("palette(mid)");
    label->setFixedHeight(24);
    label->setStyleSheet(QString::fromStdString("background: " + pill.wash.css(look) + "; color: " + text +
                                                "; border-radius: 12px; padding: 0 10px;"));
    label->setAccessibleName(QString::fromStdString(kit::pillAccessibilityLabel(kind)));
}

QString q(const std::string& s) { return QString::fromStdString(Brand::shown(s)); }

QString buttonTitle(const std::string& s) { return q(s).replace('&', "&&"); }

QLabel* text(const std::string& s, int points, bool bold, const char* name, bool selectable) {
    auto* label = new QLabel(q(s));
    QFont font = label->font();
    font.setPointSize(points);
    font.setBold(bold);
    label->setFont(font);
    label->setWordWrap(true);
    if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (name) label->setObjectName(name);
    return label;
}

}  // namespace tolvane::ui
