#pragma once
// The shared components' Qt side: theme colours as QColor, the look the
// interface is drawn in, and status pills.

#include <QColor>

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

}  // namespace tolvane::ui
