// Collects the window layer's and the engine's trace messages ("category: message") while it
// exists, in the order they are logged.
#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace shelltest {

// Qt's message handler is a plain function without a user pointer, so handle() finds its object
// through the static current(). That allows one capture at a time.
class TraceCapture {
public:
    TraceCapture() {
        // Set before the handler is installed, so that the first message already finds its object.
        current() = this;
        QLoggingCategory::setFilterRules(
            QStringLiteral("qirkit.*.debug=true\nuiengine.*.debug=true"));
        previous_ = qInstallMessageHandler(&TraceCapture::handle);
    }
    ~TraceCapture() {
        // The handler goes back first; current() is cleared last, when handle() is no longer
        // installed.
        qInstallMessageHandler(previous_);
        QLoggingCategory::setFilterRules(QString());
        current() = nullptr;
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    const QStringList& lines() const { return lines_; }
    // The lines of one category prefix ("qirkit.window", "uiengine.registry", ...).
    QStringList linesOf(const QString& category) const {
        QStringList result;
        for (const QString& line : lines_) {
            if (line.startsWith(category + QStringLiteral(": "))) {
                result << line;
            }
        }
        return result;
    }

private:
    static TraceCapture*& current() {
        static TraceCapture* capture = nullptr;
        return capture;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        TraceCapture* self = current();
        if (self != nullptr) {
            // Messages of other categories that get through Qt's filter are stored as well;
            // linesOf() picks out one category.
            self->lines_ << QString::fromLatin1(context.category ? context.category : "") +
                                QStringLiteral(": ") + text;
            // Warnings and worse still reach the earlier handler, while debug messages are only
            // collected.
            if (self->previous_ != nullptr && type != QtDebugMsg) {
                self->previous_(type, context, text);
            }
        }
    }

    QtMessageHandler previous_ = nullptr;
    QStringList lines_;
};

}  // namespace shelltest
