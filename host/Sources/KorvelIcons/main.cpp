// Draws the app's icon, the product tile in its light look, as PNG files in
// the hicolor theme's layout: <folder>/<n>x<n>/apps/com.brisalt.tolvane.png.
// The package build runs it (offscreen).

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <cstdio>
#include <memory>

#include "TolvaneAppUI/Kit.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: KorvelIcons <folder>\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        std::unique_ptr<QWidget> tile(tolvane::ui::makeMarkTile(size));
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        tile->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        const QString dir = folder + QString("/%1x%1/apps").arg(size);
        if (!QDir().mkpath(dir) || !image.save(dir + "/com.brisalt.tolvane.png")) {
            std::fprintf(stderr, "KorvelIcons: couldn't write %s\n", qPrintable(dir));
            return 1;
        }
    }
    return 0;
}
