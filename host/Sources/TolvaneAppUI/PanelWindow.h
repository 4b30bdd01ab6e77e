#pragma once
// The panel's window. Beside a tray it is a frameless window that opens next
// to the tray icon (panel::panelRect: anchored to the icon's rectangle where
// the tray gives one, else to the pointer, always inside the available area
// of its screen) and goes away when it loses the focus or on Escape. Without
// a tray it is a normal window that the person closes and the next start of
// the app brings back; it turns from one kind to the other as a tray comes
// and goes. Taller than its screen allows, the panel scrolls.

#include <QElapsedTimer>
#include <QRect>
#include <QWidget>
#include <functional>
#include <optional>

class QScrollArea;

namespace tolvane::ui {

class PanelWindow final : public QWidget {
public:
    // Takes `panel` as its content. `besideTray`: the frameless kind.
    PanelWindow(QWidget* panel, bool besideTray);

    bool besideTray() const { return besideTray_; }
    // Turns the window into the other kind; a shown window stays shown.
    void setBesideTray(bool besideTray);
    // Asked when the person closes the window: false keeps it open.
    void setClosing(std::function<bool()> closing) { closing_ = std::move(closing); }
    // Shows the window, placed next to `tray` (or the pointer when it is
    // none or empty) beside a tray, and gives it the focus; `click`: where
    // the click on the icon that asks for it was (panel::Placement::click).
    void present(std::optional<QRect> tray = std::nullopt, std::optional<QPoint> click = std::nullopt);
    // A click on the tray icon at `click`: shows the window, or hides it
    // when it is shown (also when the click itself just took the focus from it).
    void toggle(std::optional<QRect> tray, std::optional<QPoint> click = std::nullopt);
    // The rectangle present() gives the window for `tray`, the click and the pointer.
    QRect placement(std::optional<QRect> tray, std::optional<QPoint> click = std::nullopt) const;

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();
    // The focus went elsewhere: hide, unless it went to a dialog or menu
    // the panel opened.
    void focusLeft();

    QWidget* panel_;
    QScrollArea* scroll_;
    bool besideTray_;
    std::function<bool()> closing_;
    std::optional<QRect> tray_;
    std::optional<QPoint> click_;
    // Counts the showings.
    unsigned shown_ = 0;
    QElapsedTimer hiddenByFocus_;
};

}  // namespace tolvane::ui
