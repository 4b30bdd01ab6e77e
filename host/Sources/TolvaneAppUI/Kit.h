#pragma once
// The shared components' Qt side: theme colours as QColor, the look the
// interface is drawn in, and status pills.

#include <QColor>
#include <QString>
#include <string>

#include "TolvaneAppCore/Theme.h"
#include "TolvaneAppCore/UiKit.h"

class QLabel;
class QWidget;

namespace tolvane::ui {

QColor qcolour(const ThemeColour& colour, Look look);
// Dark when the widget's (or the application's) window colour is dark.
Look lookOf(const QWidget* widget = nullptr);
// The product tile: the mark on the accent gradient, `size` square.
QWidget* makeMarkTile(int size);
// Gives a label the pill's wash, text colour and capsule shape.
void stylePill(QLabel* label, kit::PillKind kind, Look look);

// A text the person reads, as this system words it (Brand::shown).
QString q(const std::string& s);
// A button title: '&' would mark a mnemonic, so it is doubled.
QString buttonTitle(const std::string& s);
// A wrapping label of the given size; `selectable` lets the mouse select its text.
QLabel* text(const std::string& s, int points = 12, bool bold = false, const char* name = nullptr,
             bool selectable = false);

}  // namespace tolvane::ui
