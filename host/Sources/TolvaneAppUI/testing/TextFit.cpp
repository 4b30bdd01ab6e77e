/*
 * Measures the text in a widget tree against the room its widgets were given, and returns one
 * message for each misfit found. The walk starts at the view, goes through its descendants, and
 * picks a check by widget type; the checks append to one shared list, so an empty list means they
 * found nothing. Geometry is read as it stands, so the view must have its final size and layout
 * before the call.
 */
#include "TolvaneAppUI/testing/TextFit.h"

#include <QAbstractScrollArea>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QTableWidget>
#include <QTextLayout>
#include <cmath>
#include <sstream>

#include "TolvaneAppUI/Kit.h"

namespace tolvane::ui::testing {

namespace {

std::string describe(const QWidget& w) {
    std::string name = w.objectName().toStdString();
    return std::string(w.metaObject()->className()) + (name.empty() ? "" : " " + name);
}

// The need is rounded up so that a fractional overrun stays visible: 100.6 against 100 reads
// "needs 101, has 100".
std::string sizes(double need, double have) {
    std::ostringstream out;
    out << "needs " << std::ceil(need) << ", has " << have;
    return out.str();
}

// The widest line `text` takes when wrapped at word boundaries to `width`
// (a word longer than the width stays whole and runs past it).
double widestWrappedLine(const QString& text, const QFont& font, double width) {
    double widest = 0;
    // QTextLayout lays out a single paragraph and does not break at '\n', so each piece gets a
    // layout of its own.
    for (const QString& paragraph : text.split('\n')) {
        QTextLayout layout(paragraph, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            // The natural width is what the text really takes up, not the width set above, so it
            // shows an unbreakable word running past the limit.
            widest = std::max(widest, line.naturalTextWidth());
        }
        layout.endLayout();
    }
    return widest;
}

// Whether `w`'s box lies inside each box around it up to `view` (a
// scrolling area's visible part aside).
std::optional<std::string> cutByContainer(const QWidget& view, const QWidget& w) {
    for (const QWidget* parent = w.parentWidget(); parent; parent = parent->parentWidget()) {
        // Content may be larger than a viewport and be scrolled into sight, so the climb ends
        // here; boxes between the widget and the viewport have already been compared.
        if (auto* scroll = qobject_cast<const QAbstractScrollArea*>(parent->parentWidget());
            scroll && scroll->viewport() == parent) {
            return std::nullopt;
        }
        const QRect box(w.mapTo(parent, QPoint(0, 0)), w.size());
        if (!parent->rect().contains(box)) {
            std::ostringstream out;
            out << "cut by " << describe(*parent) << " (" << box.x() << "," << box.y() << " " << box.width() << "x"
                << box.height() << " in " << parent->width() << "x" << parent->height() << ")";
            return out.str();
        }
        // Tested after the comparison, so the view's own edges count too.
        if (parent == &view) break;
    }
    return std::nullopt;
}

void checkLabel(const QWidget& view, const QLabel& label, std::vector<std::string>& out) {
    const QString text = label.text();
    if (text.isEmpty()) return;
    const std::string where = describe(label) + " \"" + text.toStdString() + "\": ";
    QRect box = label.contentsRect();
    const int m = label.margin();
    // The margin comes off both sides: a contents width of 100 with margin 4 leaves 92 for text.
    box.adjust(m, m, -m, -m);
    const QFontMetricsF metrics(label.font());
    // Markup would be measured as if its tags were printed, so the font-based widths apply to
    // plain text only.
    const bool plain = label.textFormat() == Qt::PlainText || (label.textFormat() == Qt::AutoText && !Qt::mightBeRichText(text));
    if (label.wordWrap()) {
        if (label.hasHeightForWidth()) {
            // This height is for the whole label, margins included, so it is compared with the
            // label's height and not with the reduced box.
            const int need = label.heightForWidth(label.width());
            if (need > label.height()) out.push_back(where + "its lines " + sizes(need, label.height()) + " rows");
        }
        if (plain) {
            const double widest = widestWrappedLine(text, label.font(), box.width());
            // Half a pixel of slack absorbs fractional metrics: 100.4 in 100 passes, 100.6 is
            // reported.
            if (widest > box.width() + 0.5) out.push_back(where + "a word " + sizes(widest, box.width()) + " columns");
        }
    } else if (plain) {
        double widest = 0;
        const QStringList lines = text.split('\n');
        for (const QString& line : lines) widest = std::max(widest, metrics.horizontalAdvance(line));
        if (widest > box.width() + 0.5) out.push_back(where + "its line " + sizes(widest, box.width()) + " columns");
        // Without wrapping, only explicit newlines add height: two lines at 15 each need 30.
        const double tall = metrics.height() * lines.size();
        if (tall > box.height() + 0.5) out.push_back(where + "its line " + sizes(tall, box.height()) + " rows");
    }
    if (const auto cut = cutByContainer(view, label)) out.push_back(where + *cut);
}

void checkTable(const QTableWidget& table, std::vector<std::string>& out) {
    for (int c = 0; c < table.columnCount(); ++c) {
        // A hidden column has width 0 and would otherwise be reported as too narrow.
        if (table.isColumnHidden(c)) continue;
        const QString title = table.horizontalHeaderItem(c) ? table.horizontalHeaderItem(c)->text() : QString();
        const int have = table.columnWidth(c);
        if (const int need = table.horizontalHeader()->sectionSizeHint(c); need > have)
            out.push_back(describe(table) + " header \"" + title.toStdString() + "\": " + sizes(need, have) + " columns");
        // (public in the item view, protected in the table)
        if (const int need = static_cast<const QAbstractItemView&>(table).sizeHintForColumn(c); need > have)
            out.push_back(describe(table) + " column \"" + title.toStdString() + "\": its cells " + sizes(need, have) +
                          " columns");
    }
}

}  // namespace

std::vector<std::string> unfitTexts(const QWidget& view) {
    std::vector<std::string> out;
    std::vector<const QWidget*> all{&view};
    for (const QWidget* w : view.findChildren<QWidget*>()) all.push_back(w);
    for (const QWidget* w : all) {
        // Visibility is asked relative to the view, so this works on a view that was never shown,
        // while children hidden explicitly are skipped.
        if (w != &view && !w->isVisibleTo(&view)) continue;
        if (auto* label = qobject_cast<const QLabel*>(w)) {
            checkLabel(view, *label, out);
        } else if (dynamic_cast<const Button*>(w) || dynamic_cast<const DisclosureRow*>(w) ||
                   dynamic_cast<const StatusPill*>(w)) {
            // These controls are judged by their own size hint, in both directions.
            const QSize need = w->sizeHint(), have = w->size();
            if (need.width() > have.width() || need.height() > have.height()) {
                std::ostringstream text;
                text << describe(*w) << " \"" << w->accessibleName().toStdString() << "\": needs " << need.width()
                     << "x" << need.height() << ", has " << have.width() << "x" << have.height();
                out.push_back(text.str());
            }
            if (const auto cut = cutByContainer(view, *w)) out.push_back(describe(*w) + ": " + *cut);
        } else if (auto* table = qobject_cast<const QTableWidget*>(w)) {
            checkTable(*table, out);
        } else if (auto* field = qobject_cast<const QLineEdit*>(w)) {
            // Only the placeholder is measured, not entered text; with the 4 added, a 96 wide
            // placeholder needs a field of 100.
            const double need = QFontMetricsF(field->font()).horizontalAdvance(field->placeholderText()) + 4;
            if (!field->placeholderText().isEmpty() && need > field->width())
                out.push_back(describe(*field) + " placeholder \"" + field->placeholderText().toStdString() +
                              "\": " + sizes(need, field->width()) + " columns");
        }
    }
    return out;
}

}  // namespace tolvane::ui::testing
