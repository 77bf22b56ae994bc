// Saves a picture of the whole screen of the X display in $DISPLAY as PNG.
//
//   shell_screengrab <file.png> [<x> <y> <#rrggbb>]
//
// With a point and a colour, grabs again (every 50 ms, for up to 10 s) until the pixel at the
// point has that colour, so that a picture is taken only once the application has drawn; the
// exit status is 1 when it never does.
#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QThread>

#include <cstdio>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    if (argc != 2 && argc != 5) {
        std::fprintf(stderr, "usage: %s <file.png> [<x> <y> <#rrggbb>]\n", argv[0]);
        return 2;
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        std::fprintf(stderr, "no screen\n");
        return 2;
    }
    const bool check = argc == 5;
    const QPoint point = check ? QPoint(atoi(argv[2]), atoi(argv[3])) : QPoint();
    const QColor wanted = check ? QColor(QString::fromLatin1(argv[4])) : QColor();
    QImage image;
    bool matched = !check;
    for (int attempt = 0; attempt < 200; ++attempt) {
        image = screen->grabWindow(0).toImage();
        if (!check || (image.valid(point) && QColor(image.pixel(point)) == wanted)) {
            matched = true;
            break;
        }
        QThread::msleep(50);
    }
    if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "cannot save %s\n", argv[1]);
        return 2;
    }
    if (!matched) {
        std::fprintf(stderr, "pixel %d,%d is %s, not %s\n", point.x(), point.y(),
                     qPrintable(QColor(image.pixel(point)).name()), argv[4]);
        return 1;
    }
    return 0;
}
