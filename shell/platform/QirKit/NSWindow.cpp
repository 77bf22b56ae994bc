/*
 * Implements a window on top of a Qt widget that it owns. Calls on the window go down to the
 * widget, while close and expose events come back up through WindowWidget to didClose() and
 * didExpose(). A window without the resizable style has its size fixed, so code that resizes it
 * first lifts the limits and then calls applyResizability() again. Windows are also kept in a
 * shared list, which the application searches when one closes.
 */
#include "shell/platform/QirKit/NSWindow.h"

#include "shell/platform/QirKit/Logging.h"
#include "shell/platform/QirKit/NSApplication.h"

#include <QCloseEvent>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace qirkit {

namespace {

// Holds plain pointers that it doesn't own: the constructor adds a window and the destructor
// removes it.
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
    // Borderless is compared as the whole mask, not tested as a bit.
    if (style == NSWindowStyleMaskBorderless) {
        return Qt::Window | Qt::FramelessWindowHint;
    }
    // CustomizeWindowHint turns off Qt's default decorations, so only those added below are asked
    // for. Titled and closable together give a title, a system menu and a close button, but no
    // minimize or maximize button.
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
    // This affects just the maximize button; applyResizability() is what stops the size from
    // changing.
    if (style & NSWindowStyleMaskResizable) {
        flags |= Qt::WindowMaximizeButtonHint;
    }
    return flags;
}

// Decorations around the client area, as far as the window system has reported them.
QMargins frameMargins(const QWidget* widget) {
    // With a frame from x = 0 to 815 and a client area from 8 to 807, the left and right margins
    // are both 8. When the two rectangles are equal, the margins are null.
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
        : QWidget(nullptr, flags), m_owner(owner) {
        // No margins or spacing, so that the content view fills the whole client area.
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        // The queued call uses this widget as its context, so Qt drops it if the widget is
        // destroyed first. The window destroys the widget in its own destructor, so the call can't
        // reach a window that is gone.
        event->accept();
        // Qt hides the widget after this handler returns; the owner is told once it is hidden.
        QMetaObject::invokeMethod(
            this, [owner = m_owner] { owner->didClose(); }, Qt::QueuedConnection);
    }

    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        // The native window may not exist before the first show, so the filter is installed here.
        // The flag keeps later shows from installing it again.
        if (QWindow* handle = windowHandle(); handle != nullptr && !m_watching) {
            handle->installEventFilter(this);
            m_watching = true;
        }
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        // Qt also sends Expose when a window stops being exposed, hence the isExposed() test. The
        // event is passed on either way.
        if (event->type() == QEvent::Expose && watched == windowHandle() &&
            windowHandle()->isExposed()) {
            m_owner->didExpose();
        }
        return QWidget::eventFilter(watched, event);
    }

private:
    NSWindow* m_owner;
    bool m_watching = false;
};

}  // namespace detail

NSWindow::NSWindow(NSRect contentRect, NSWindowStyleMask style, NSBackingStoreType backing,
                   bool defer)
    : m_styleMask(style),
      m_backing(backing),
      m_deferred(defer),
      m_widget(std::make_unique<detail::WindowWidget>(this, flagsForStyle(style))) {
    // The geometry must come before applyResizability(), which fixes whatever size the widget has
    // at that moment.
    m_widget->setGeometry(toQRect(contentRect));
    applyResizability();
    // Asking for the id forces the native window into existence now; a deferred window gets it
    // when first needed, such as on show.
    if (!defer) {
        m_widget->winId();
    }
    windowList().push_back(this);
    qCDebug(lcWindow).noquote() << "init contentRect" << describe(contentRect) << "styleMask"
                                << style << "backing" << backing << "defer" << defer;
}

NSWindow::~NSWindow() {
    // Leaves the list first, so that a search through allWindows() during the clean-up can't meet
    // a half-destroyed window.
    auto& windows = windowList();
    windows.erase(std::remove(windows.begin(), windows.end(), this), windows.end());
    // The controller's view lives inside the widget; let the controller go first.
    m_contentViewController.reset();
    m_widget.reset();
}

void NSWindow::awakeFromNib() {
    m_awake = true;
    qCDebug(lcWindow) << "awakeFromNib";
}

NSRect NSWindow::frame() const {
    const NSRect rect = fromQRect(m_widget->frameGeometry());
    qCDebug(lcWindow).noquote() << "frame" << describe(rect);
    return rect;
}

void NSWindow::setFrame(NSRect frameRect, bool display) {
    qCDebug(lcWindow).noquote() << "setFrame" << describe(frameRect) << "display" << display;
    const QRect target = toQRect(frameRect);
    // The size given includes the decorations. With margins of 8 left, 8 right, 31 top and 8
    // bottom, a frame of 816 by 639 leaves a client area of 800 by 600.
    const QMargins margins = frameMargins(m_widget.get());
    // Lifts the limits that a fixed-size window carries; otherwise the resize below would be held
    // to the old size.
    m_widget->setMinimumSize(0, 0);
    m_widget->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    if (margins.isNull()) {
        // No decorations known (yet): frame() reports the client area, so take it as such.
        m_widget->setGeometry(target);
    } else {
        // For a top-level widget, move() places the frame and resize() sizes the client area.
        m_widget->move(target.topLeft());
        m_widget->resize(target.size().shrunkBy(margins));
    }
    applyResizability();
    // repaint() draws at once instead of waiting for the event loop, which is of use only while
    // the window is shown.
    if (display && m_widget->isVisible()) {
        m_widget->repaint();
    }
}

NSSize NSWindow::contentSize() const {
    return fromQSize(m_widget->size());
}

// Sizes the client area alone, so unlike setFrame() it needs no margins.
void NSWindow::setContentSize(NSSize size) {
    qCDebug(lcWindow).noquote() << "setContentSize" << describe(size);
    m_widget->setMinimumSize(0, 0);
    m_widget->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    m_widget->resize(toQSize(size));
    applyResizability();
}

void NSWindow::setContentViewController(std::shared_ptr<NSViewController> controller) {
    if (controller == m_contentViewController) {
        return;
    }
    QLayout* layout = m_widget->layout();
    // isViewLoaded() is asked first because view() would otherwise load a view just to remove it.
    if (m_contentViewController && m_contentViewController->isViewLoaded()) {
        QWidget* old = m_contentViewController->view();
        layout->removeWidget(old);
        old->hide();
        // removeWidget() leaves the view a child of this widget. Clearing the parent gives it back
        // to its controller, so it isn't deleted with the window.
        old->setParent(nullptr);
    }
    // This may drop the last reference to the old controller, which deletes its view, so the view
    // has to be detached by now.
    m_contentViewController = std::move(controller);
    if (m_contentViewController) {
        QWidget* view = m_contentViewController->view();
        const NSSize preferred = m_contentViewController->preferredContentSize();
        // Read before the layout takes the view and may resize it. Both preferred dimensions must
        // be positive: 400 by 0 falls back to the view's own size.
        const QSize size =
            preferred.width > 0 && preferred.height > 0 ? toQSize(preferred) : view->size();
        layout->addWidget(view);
        // A widget added to a parent that is already visible stays hidden until shown, as does one
        // hidden by an earlier removal.
        view->show();
        m_widget->setMinimumSize(0, 0);
        m_widget->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        m_widget->resize(size);
        applyResizability();
    }
    qCDebug(lcWindow).noquote() << "setContentViewController content"
                                << describe(fromQSize(m_widget->size()));
}

QString NSWindow::title() const {
    return m_widget->windowTitle();
}

void NSWindow::setTitle(const QString& title) {
    m_widget->setWindowTitle(title);
}

void NSWindow::makeKeyAndOrderFront() {
    m_widget->show();
    m_widget->raise();
    m_widget->activateWindow();
}

// Hiding sends no close event, so didClose() doesn't run and the application isn't asked whether
// to end.
void NSWindow::orderOut() {
    m_widget->hide();
}

// Takes the same path as the user's close button: closeEvent() and then, from the event loop,
// didClose().
void NSWindow::performClose() {
    m_widget->close();
}

bool NSWindow::isVisible() const {
    return m_widget->isVisible();
}

QWidget* NSWindow::widget() const {
    return m_widget.get();
}

const std::vector<NSWindow*>& NSWindow::allWindows() {
    return windowList();
}

void NSWindow::didClose() {
    qCDebug(lcWindow) << "closed";
    // Without an application object the close is only logged.
    if (NSApplication* app = NSApplication::shared()) {
        app->windowDidClose(this);
    }
}

// Logs just the first exposure in the window's life; hiding and showing it again adds nothing.
void NSWindow::didExpose() {
    if (m_exposed) {
        return;
    }
    m_exposed = true;
    qCDebug(lcWindow).noquote() << "exposed frame" << describe(fromQRect(m_widget->frameGeometry()))
                                << "content" << describe(fromQRect(m_widget->geometry()));
}

// setFixedSize() makes the current size both minimum and maximum, so this has to follow every
// change of size. Resizable windows are left alone.
void NSWindow::applyResizability() {
    if (!(m_styleMask & NSWindowStyleMaskResizable)) {
        m_widget->setFixedSize(m_widget->size());
    }
}

}  // namespace qirkit
