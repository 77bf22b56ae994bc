// Points, sizes and rectangles of the window layer.
//
// Coordinates are in device-independent pixels ("points") with the origin at the top-left corner
// of the virtual desktop and y growing downwards, as the window system reports them.
#pragma once

#include <QRect>
#include <QSize>

#include <iosfwd>

namespace qirkit {

using CGFloat = double;

struct NSPoint {
    CGFloat x = 0;
    CGFloat y = 0;
};

struct NSSize {
    CGFloat width = 0;
    CGFloat height = 0;
};

struct NSRect {
    NSPoint origin;
    NSSize size;
};

inline NSPoint NSMakePoint(CGFloat x, CGFloat y) {
    return NSPoint{x, y};
}
inline NSSize NSMakeSize(CGFloat width, CGFloat height) {
    return NSSize{width, height};
}
inline NSRect NSMakeRect(CGFloat x, CGFloat y, CGFloat width, CGFloat height) {
    return NSRect{NSPoint{x, y}, NSSize{width, height}};
}

bool operator==(const NSPoint& a, const NSPoint& b);
bool operator==(const NSSize& a, const NSSize& b);
bool operator==(const NSRect& a, const NSRect& b);
inline bool operator!=(const NSPoint& a, const NSPoint& b) {
    return !(a == b);
}
inline bool operator!=(const NSSize& a, const NSSize& b) {
    return !(a == b);
}
inline bool operator!=(const NSRect& a, const NSRect& b) {
    return !(a == b);
}

std::ostream& operator<<(std::ostream& out, const NSSize& size);
std::ostream& operator<<(std::ostream& out, const NSRect& rect);

// Conversions to and from Qt's integer geometry (rounded to the nearest pixel).
QRect toQRect(const NSRect& rect);
QSize toQSize(const NSSize& size);
NSRect fromQRect(const QRect& rect);
NSSize fromQSize(const QSize& size);

}  // namespace qirkit
