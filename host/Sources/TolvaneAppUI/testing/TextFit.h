#pragma once
// Finds the texts of a laid-out view that don't fit where they are drawn:
// a label whose text needs more room than its box (a word wider than a
// wrapping label, more lines than its height, a line longer than a label
// that doesn't wrap), a label cut by a box around it, a kit button, pill or
// disclosure row narrower or shorter than its label, a table cell or header
// whose text is cut short, a placeholder wider than its field. Text inside a
// scrolling area may run past the area's visible part; it is not cut.

#include <string>
#include <vector>

class QWidget;

namespace tolvane::ui::testing {

// One line per text that doesn't fit: what it is, its text and the sizes.
std::vector<std::string> unfitTexts(const QWidget& view);

}  // namespace tolvane::ui::testing
