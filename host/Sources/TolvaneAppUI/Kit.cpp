#include "TolvaneAppUI/Kit.h"

#include <QApplication>
#include <QLabel>
#include <QPalette>
#include <QWidget>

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

void stylePill(QLabel* label, kit::PillKind kind, Look look) {
    const kit::PillLook pill = kit::pillLook(kind);
    const std::string text = pill.textColour ? pill.textColour->css(look) : std::string("palette(mid)");
    label->setFixedHeight(24);
    label->setStyleSheet(QString::fromStdString("background: " + pill.wash.css(look) + "; color: " + text +
                                                "; border-radius: 12px; padding: 0 10px;"));
    label->setAccessibleName(QString::fromStdString(kit::pillAccessibilityLabel(kind)));
}

}  // namespace tolvane::ui
