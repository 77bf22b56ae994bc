// The main interface file of an application bundle: a text file of "key = value" lines that
// names the application delegate's class and the main window's class and describes the window.
// '#' starts a comment line; blank lines are ignored; each key appears at most once.
//
//   delegate        = <Module>.<Class>       required
//   window          = <Module>.<Class>       required
//   contentRect     = <x> <y> <width> <height>  required; width and height above 0
//   title           = <text>                 default empty
//   styleMask       = borderless | any of titled closable miniaturizable resizable
//                                            default: all four
//   backing         = buffered | retained | nonretained   default buffered
//   defer           = yes | no               default yes
//   visibleAtLaunch = yes | no               default yes
#pragma once

#include "shell/platform/QirKit/Geometry.h"
#include "shell/platform/QirKit/NSWindow.h"

#include <QString>

namespace qirkit {

struct InterfaceDescription {
    QString delegateClass;
    QString windowClass;
    NSRect contentRect;
    QString title;
    NSWindowStyleMask styleMask = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                  NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable;
    NSBackingStoreType backing = NSBackingStoreBuffered;
    bool defer = true;
    bool visibleAtLaunch = true;
};

// Parses the text of an interface file. On failure returns false and sets `error` to
// "line <n>: <reason>" (or a reason without a line for a missing key).
bool parseInterface(const QString& text, InterfaceDescription& out, QString& error);

// Reads and parses a file; errors name the file.
bool loadInterfaceFile(const QString& path, InterfaceDescription& out, QString& error);

}  // namespace qirkit
