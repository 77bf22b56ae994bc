#include "QirKit/NSWindow.h"

#include "QirKit/Logging.h"
#include "QirKit/NSApplication.h"

#include <QCloseEvent>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace qirkit {

namespace {

std::vector<NSWindow*>& windowList() {
    static std::vector<NSWindow*> windows;
    return windows;
}

QString describe(const NSRect& rect) {
    return QString::asprintf("%g %g %g %g", rect.origin.x, rect.origin.y, rect.size.width,
                             rect.size.height);
}

QString describe(const NSSize& size) {
    return QString::asprintf("%g %g", size.width, size.height);
}

Qt::WindowFlags flagsForStyle(NSWindowStyleMask style) {
    if (style == NSWindowStyleMaskBorderless) {
        return Qt::Window | Qt::FramelessWindowHint;
    }
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint;
    if (style & NSWindowStyleMaskTitled) {
        flags |= Qt::WindowTitleHint | Qt::WindowSystemMenuHint;
    }
    if (style & NSWindowStyleMaskClosable) {
        flags |= Qt::WindowCloseButtonHint;
    }
    if (style & NSWindowStyleMaskMiniaturizable) {
        flags |= Qt::WindowMinimizeButtonHint;
    }
    if (style & NSWindowStyleMaskResizable) {
        flags |= Qt::WindowMaximizeButtonHint;
    }
    return flags;
}

// Decorations around the client area, as far as the window system has reported them.
QMargins frameMargins(const QWidget* widget) {
    const QRect frame = widget->frameGeometry();
    const QRect client = widget->geometry();
    return QMargins(client.left() - frame.left(), client.top() - frame.top(),
                    frame.right() - client.right(), frame.bottom() - client.bottom());
}

}  // namespace

namespace detail {

class WindowWidget : public QWidget {
public:
    explicit WindowWidget(NSWindow* owner, Qt::WindowFlags flags)
        : QWidget(nullptr, flags), owner_(owner) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        event->accept();
        // Qt hides the widget after this handler returns; the owner is told once it is hidden.
        QMetaObject::invokeMethod(
            this, [owner = owner_] { owner->didClose(); }, Qt::QueuedConnection);
    }

    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        if (QWindow* handle = windowHandle(); handle != nullptr && !watching_) {
            handle->installEventFilter(this);
            watching_ = true;
        }
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose && watched == windowHandle() &&
            windowHandle()->isExposed()) {
            owner_->didExpose();
        }
        return QWidget::eventFilter(watched, event);
    }

private:
    NSWindow* owner_;
    bool watching_ = false;
};

}  // namespace detail

NSWindow::NSWindow(NSRect contentRect, NSWindowStyleMask style, NSBackingStoreType backing,
                   bool defer)
    : styleMask_(style),
      backing_(backing),
      deferred_(defer),
      widget_(std::make_unique<detail::WindowWidget>(this, flagsForStyle(style))) {
    widget_->setGeometry(toQRect(contentRect));
    applyResizability();
    if (!defer) {
        widget_->winId();
    }
    windowList().push_back(this);
    qCDebug(lcWindow).noquote() << "init contentRect" << describe(contentRect) << "styleMask"
                                << style << "backing" << backing << "defer" << defer;
}

NSWindow::~NSWindow() {
    auto& windows = windowList();
    windows.erase(std::remove(windows.begin(), windows.end(), this), windows.end());
    // The controller's view lives inside the widget; let the controller go first.
    contentViewController_.reset();
    widget_.reset();
}

void NSWindow::awakeFromNib() {
    awake_ = true;
    qCDebug(lcWindow) << "awakeFromNib";
}

NSRect NSWindow::frame() const {
    const NSRect rect = fromQRect(widget_->frameGeometry());
    qCDebug(lcWindow).noquote() << "frame" << describe(rect);
    return rect;
}

void NSWindow::setFrame(NSRect frameRect, bool display) {
    qCDebug(lcWindow).noquote() << "setFrame" << describe(frameRect) << "display" << display;
    const QRect target = toQRect(frameRect);
    const QMargins margins = frameMargins(widget_.get());
    widget_->setMinimumSize(0, 0);
    widget_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    if (margins.isNull()) {
        // No decorations known (yet): frame() reports the client area, so take it as such.
        widget_->setGeometry(target);
    } else {
        // For a top-level widget, move() places the frame and resize() sizes the client area.
        widget_->move(target.topLeft());
        widget_->resize(target.size().shrunkBy(margins));
    }
    applyResizability();
    if (display && widget_->isVisible()) {
        widget_->repaint();
    }
}

NSSize NSWindow::contentSize() const {
    return fromQSize(widget_->size());
}

void NSWindow::setContentSize(NSSize size) {
    qCDebug(lcWindow).noquote() << "setContentSize" << describe(size);
    widget_->setMinimumSize(0, 0);
    widget_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    widget_->resize(toQSize(size));
    applyResizability();
}

void NSWindow::setContentViewController(std::shared_ptr<NSViewController> controller) {
    if (controller == contentViewController_) {
        return;
    }
    QLayout* layout = widget_->layout();
    if (contentViewController_ && contentViewController_->isViewLoaded()) {
        QWidget* old = contentViewController_->view();
        layout->removeWidget(old);
        old->hide();
        old->setParent(nullptr);
    }
    contentViewController_ = std::move(controller);
    if (contentViewController_) {
        QWidget* view = contentViewController_->view();
        const NSSize preferred = contentViewController_->preferredContentSize();
        const QSize size =
            preferred.width > 0 && preferred.height > 0 ? toQSize(preferred) : view->size();
        layout->addWidget(view);
        view->show();
        widget_->setMinimumSize(0, 0);
        widget_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        widget_->resize(size);
        applyResizability();
    }
    qCDebug(lcWindow).noquote() << "setContentViewController content"
                                << describe(fromQSize(widget_->size()));
}

QString NSWindow::title() const {
    return widget_->windowTitle();
}

void NSWindow::setTitle(const QString& title) {
    widget_->setWindowTitle(title);
}

void NSWindow::makeKeyAndOrderFront() {
    widget_->show();
    widget_->raise();
    widget_->activateWindow();
}

void NSWindow::orderOut() {
    widget_->hide();
}

void NSWindow::performClose() {
    widget_->close();
}

bool NSWindow::isVisible() const {
    return widget_->isVisible();
}

QWidget* NSWindow::widget() const {
    return widget_.get();
}

const std::vector<NSWindow*>& NSWindow::allWindows() {
    return windowList();
}

void NSWindow::didClose() {
    qCDebug(lcWindow) << "closed";
    if (NSApplication* app = NSApplication::shared()) {
        app->windowDidClose(this);
    }
}

void NSWindow::didExpose() {
    if (exposed_) {
        return;
    }
    exposed_ = true;
    qCDebug(lcWindow).noquote() << "exposed frame" << describe(fromQRect(widget_->frameGeometry()))
                                << "content" << describe(fromQRect(widget_->geometry()));
}

void NSWindow::applyResizability() {
    if (!(styleMask_ & NSWindowStyleMaskResizable)) {
        widget_->setFixedSize(widget_->size());
    }
}

}  // namespace qirkit
