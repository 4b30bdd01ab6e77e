#include "TolvaneAppUI/PanelWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "HostCore/Core/Brand.h"
#include "TolvaneAppCore/PanelPlacement.h"
#include "TolvaneAppUI/Kit.h"

namespace tolvane::ui {

namespace {

panel::Rect rectOf(const QRect& r) {
    return panel::Rect{double(r.x()), double(r.y()), double(r.width()), double(r.height())};
}

// A click on the tray right after the panel lost the focus to that click is
// the same gesture: it closes the panel rather than opening it again.
constexpr int sameClickMs = 400;

Qt::WindowFlags flagsFor(bool besideTray) {
    return besideTray ? Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint : Qt::Window;
}

}  // namespace

void PanelWindow::setBesideTray(bool besideTray) {
    if (besideTray == besideTray_) return;
    besideTray_ = besideTray;
    const bool shown = isVisible();
    // New flags take the window off the screen.
    setWindowFlags(flagsFor(besideTray));
    if (!besideTray) {
        tray_.reset();
        click_.reset();
    }
    if (shown) present(tray_, click_);
}

void PanelWindow::closeEvent(QCloseEvent* event) {
    if (closing_ && !closing_()) {
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

PanelWindow::PanelWindow(QWidget* panel, bool besideTray) : panel_(panel), besideTray_(besideTray) {
    setObjectName("panelWindow");
    setWindowTitle(q(std::string(Brand::name)));
    setWindowFlags(flagsFor(besideTray));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea;
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(false);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setWidget(panel_);
    layout->addWidget(scroll_);
    // The panel grows and shrinks with its cards: the window follows.
    panel_->installEventFilter(this);
    panel_->adjustSize();
    resize(panel_->size());
}

QRect PanelWindow::placement(std::optional<QRect> tray, std::optional<QPoint> click) const {
    panel::Placement p;
    const QSize wanted = panel_->size();
    p.width = wanted.width();
    p.height = wanted.height();
    if (tray) p.tray = rectOf(*tray);
    const QPoint pointer = QCursor::pos();
    p.pointer = panel::Point{double(pointer.x()), double(pointer.y())};
    if (click) p.click = panel::Point{double(click->x()), double(click->y())};
    for (const QScreen* screen : QGuiApplication::screens())
        p.screens.push_back(panel::Screen{rectOf(screen->geometry()), rectOf(screen->availableGeometry())});
    panel::Rect r = panel::panelRect(p);
    if (r.height < wanted.height()) {
        // Shorter than the panel: it scrolls, and the scroll bar takes its
        // room beside the panel.
        p.width += scroll_->verticalScrollBar()->sizeHint().width();
        r = panel::panelRect(p);
    }
    return QRect(static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.width), static_cast<int>(r.height));
}

void PanelWindow::place() {
    if (besideTray_) {
        setGeometry(placement(tray_, click_));
        return;
    }
    // A normal window: the desktop places it; it is as large as the panel
    // where the screen has room.
    QSize size = panel_->size();
    if (const QScreen* s = screen()) {
        const QRect area = s->availableGeometry();
        if (size.height() > area.height()) {
            size.setHeight(area.height());
            size.rwidth() += scroll_->verticalScrollBar()->sizeHint().width();
        }
        size.setWidth(std::min(size.width(), area.width()));
    }
    resize(size);
}

void PanelWindow::present(std::optional<QRect> tray, std::optional<QPoint> click) {
    // A focus loss of an earlier showing that is still on its way is not this one's.
    ++shown_;
    tray_ = tray;
    click_ = click;
    place();
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
}

void PanelWindow::toggle(std::optional<QRect> tray, std::optional<QPoint> click) {
    if (isVisible()) {
        hide();
        return;
    }
    if (hiddenByFocus_.isValid() && hiddenByFocus_.elapsed() < sameClickMs) return;
    present(tray, click);
}

bool PanelWindow::event(QEvent* event) {
    if (event->type() == QEvent::WindowDeactivate && besideTray_ && isVisible()) {
        // The newly active window is known on the next turn.
        QPointer<PanelWindow> self(this);
        QTimer::singleShot(0, this, [self, showing = shown_] {
            if (self && self->shown_ == showing) self->focusLeft();
        });
    }
    return QWidget::event(event);
}

void PanelWindow::focusLeft() {
    if (!isVisible() || isActiveWindow()) return;
    // A dialog or menu the panel opened keeps it.
    if (QApplication::activeModalWidget() || QApplication::activePopupWidget()) return;
    for (const QWidget* w = QApplication::activeWindow(); w; w = w->parentWidget())
        if (w == this) return;
    hide();
    hiddenByFocus_.start();
}

void PanelWindow::keyPressEvent(QKeyEvent* event) {
    if (besideTray_ && event->key() == Qt::Key_Escape) {
        hide();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool PanelWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == panel_ && event->type() == QEvent::Resize && isVisible()) place();
    return QWidget::eventFilter(watched, event);
}

}  // namespace tolvane::ui
