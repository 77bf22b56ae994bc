/*
 * Turns the text of an interface file into an InterfaceDescription. loadInterfaceFile reads the
 * file and passes its text to parseInterface, which goes through the lines, hands each value to a
 * small parser for its type and stops at the first error. Values collect in a local description
 * that is copied to the caller's only once the required keys have been seen, so a failed parse
 * leaves `out` untouched. Keys that the text leaves out keep the defaults of InterfaceDescription.
 */
#include "shell/platform/QirKit/InterfaceFile.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <cmath>

namespace qirkit {

namespace {

// The words match exactly and in lower case: "Yes" or "1" is refused, and `out` then keeps its
// value.
bool parseBool(const QString& text, bool& out) {
    if (text == QLatin1String("yes") || text == QLatin1String("true")) {
        out = true;
        return true;
    }
    if (text == QLatin1String("no") || text == QLatin1String("false")) {
        out = false;
        return true;
    }
    return false;
}

// Only spaces separate the numbers, and runs of them count as one: "10 20  800 600" gives origin
// (10, 20) and size 800 by 600. `out` is written only after all four numbers have passed.
bool parseRect(const QString& text, NSRect& out) {
    const QStringList parts = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.size() != 4) {
        return false;
    }
    double numbers[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        numbers[i] = parts[i].toDouble(&ok);
        if (!ok || !std::isfinite(numbers[i])) {
            return false;
        }
    }
    // Only the size must be positive. The origin may be negative, as on a screen left of or above
    // the origin.
    if (numbers[2] <= 0 || numbers[3] <= 0) {
        return false;
    }
    out = NSMakeRect(numbers[0], numbers[1], numbers[2], numbers[3]);
    return true;
}

bool parseStyle(const QString& text, NSWindowStyleMask& out) {
    const QStringList parts = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.isEmpty()) {
        return false;
    }
    // "borderless" is valid only on its own. Next to another word it reaches the loop below, which
    // doesn't know it and refuses the value.
    if (parts.size() == 1 && parts[0] == QLatin1String("borderless")) {
        out = NSWindowStyleMaskBorderless;
        return true;
    }
    // The words listed replace the default mask rather than add to it: "titled closable" gives a
    // window that is neither miniaturizable nor resizable. A repeated word changes nothing.
    NSWindowStyleMask mask = 0;
    for (const QString& part : parts) {
        if (part == QLatin1String("titled")) {
            mask |= NSWindowStyleMaskTitled;
        } else if (part == QLatin1String("closable")) {
            mask |= NSWindowStyleMaskClosable;
        } else if (part == QLatin1String("miniaturizable")) {
            mask |= NSWindowStyleMaskMiniaturizable;
        } else if (part == QLatin1String("resizable")) {
            mask |= NSWindowStyleMaskResizable;
        } else {
            return false;
        }
    }
    out = mask;
    return true;
}

bool parseBacking(const QString& text, NSBackingStoreType& out) {
    if (text == QLatin1String("buffered")) {
        out = NSBackingStoreBuffered;
    } else if (text == QLatin1String("retained")) {
        out = NSBackingStoreRetained;
    } else if (text == QLatin1String("nonretained")) {
        out = NSBackingStoreNonretained;
    } else {
        return false;
    }
    return true;
}

// Accepts identifiers joined by single dots: "Shell.MainWindow" and plain "MainWindow" pass, while
// an empty value or "Shell." fails. Whether such a class is registered is found out later, when it
// is made.
bool isClassName(const QString& text) {
    static const QRegularExpression pattern(
        QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*(\\.[A-Za-z_][A-Za-z0-9_]*)*$"));
    return pattern.match(text).hasMatch();
}

}  // namespace

bool parseInterface(const QString& text, InterfaceDescription& out, QString& error) {
    InterfaceDescription result;
    QSet<QString> seen;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int index = 0; index < lines.size(); ++index) {
        const QString line = lines[index].trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) {
            continue;
        }
        // Always returns false, so that a caller can report and leave in one statement. Lines
        // count from 1 in messages, hence index + 1.
        const auto fail = [&](const QString& reason) {
            error = QStringLiteral("line %1: %2").arg(index + 1).arg(reason);
            return false;
        };
        // The first '=' splits the line, so a value may contain more of them: "title = a = b"
        // gives the title "a = b".
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals < 0) {
            return fail(QStringLiteral("expected \"key = value\""));
        }
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if (seen.contains(key)) {
            return fail(QStringLiteral("duplicate key \"%1\"").arg(key));
        }
        seen.insert(key);
        // Stays true for a title, which may be any text, even empty.
        bool ok = true;
        if (key == QLatin1String("delegate")) {
            result.delegateClass = value;
            ok = isClassName(value);
        } else if (key == QLatin1String("window")) {
            result.windowClass = value;
            ok = isClassName(value);
        } else if (key == QLatin1String("contentRect")) {
            ok = parseRect(value, result.contentRect);
        } else if (key == QLatin1String("title")) {
            result.title = value;
        } else if (key == QLatin1String("styleMask")) {
            ok = parseStyle(value, result.styleMask);
        } else if (key == QLatin1String("backing")) {
            ok = parseBacking(value, result.backing);
        } else if (key == QLatin1String("defer")) {
            ok = parseBool(value, result.defer);
        } else if (key == QLatin1String("visibleAtLaunch")) {
            ok = parseBool(value, result.visibleAtLaunch);
        } else {
            return fail(QStringLiteral("unknown key \"%1\"").arg(key));
        }
        if (!ok) {
            // The two-argument arg() fills both places in one pass, so a "%1" or "%2" inside the
            // key or value is not taken for a placeholder.
            return fail(QStringLiteral("bad value for \"%1\": \"%2\"").arg(key, value));
        }
    }
    // Runs after the loop because a key's absence belongs to no line. The first one missing, in
    // this order, is reported.
    for (const char* required : {"delegate", "window", "contentRect"}) {
        if (!seen.contains(QLatin1String(required))) {
            error = QStringLiteral("missing key \"%1\"").arg(QLatin1String(required));
            return false;
        }
    }
    out = result;
    return true;
}

bool loadInterfaceFile(const QString& path, InterfaceDescription& out, QString& error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    const QString text = QString::fromUtf8(file.readAll());
    if (!parseInterface(text, out, error)) {
        error = QStringLiteral("%1: %2").arg(path, error);
        return false;
    }
    return true;
}

}  // namespace qirkit
