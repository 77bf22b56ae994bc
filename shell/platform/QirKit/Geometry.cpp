/*
 * Compares, prints and converts the floating-point geometry types to and from Qt's integer ones.
 */
#include "shell/platform/QirKit/Geometry.h"

#include <QtMath>

#include <ostream>

namespace qirkit {

bool operator==(const NSPoint& a, const NSPoint& b) {
    // The comparison is exact, without tolerance, and the size and rectangle comparisons work the
    // same way.
    return a.x == b.x && a.y == b.y;
}
bool operator==(const NSSize& a, const NSSize& b) {
    return a.width == b.width && a.height == b.height;
}
bool operator==(const NSRect& a, const NSRect& b) {
    return a.origin == b.origin && a.size == b.size;
}

std::ostream& operator<<(std::ostream& out, const NSSize& size) {
    return out << size.width << 'x' << size.height;
}

std::ostream& operator<<(std::ostream& out, const NSRect& rect) {
    // A rectangle of 800 by 600 at the origin prints as (0,0 800x600).
    return out << '(' << rect.origin.x << ',' << rect.origin.y << ' ' << rect.size << ')';
}

QRect toQRect(const NSRect& rect) {
    // Position and size are rounded separately, so the right edge can shift: x 10.5 and width 20.5
    // become 11 and 21, ending at 32 instead of 31.
    return QRect(qRound(rect.origin.x), qRound(rect.origin.y), qRound(rect.size.width),
                 qRound(rect.size.height));
}

QSize toQSize(const NSSize& size) {
    return QSize(qRound(size.width), qRound(size.height));
}

NSRect fromQRect(const QRect& rect) {
    return NSMakeRect(rect.x(), rect.y(), rect.width(), rect.height());
}

NSSize fromQSize(const QSize& size) {
    return NSMakeSize(size.width(), size.height());
}

}  // namespace qirkit
