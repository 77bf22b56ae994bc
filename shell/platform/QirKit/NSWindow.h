// A top-level window over a Qt widget.
//
// The content rectangle given to the initialiser is the client area (without decorations);
// frame() is the rectangle including the decorations the window system adds, once it has told
// us about them (before the window is first shown they are unknown and the frame equals the
// content rectangle).
#pragma once

#include "shell/platform/QirKit/Geometry.h"
#include "shell/platform/QirKit/NSViewController.h"

#include <QString>

#include <memory>
#include <vector>

class QWidget;

namespace qirkit {

using NSWindowStyleMask = unsigned;
inline constexpr NSWindowStyleMask NSWindowStyleMaskBorderless = 0;
inline constexpr NSWindowStyleMask NSWindowStyleMaskTitled = 1u << 0;
inline constexpr NSWindowStyleMask NSWindowStyleMaskClosable = 1u << 1;
inline constexpr NSWindowStyleMask NSWindowStyleMaskMiniaturizable = 1u << 2;
inline constexpr NSWindowStyleMask NSWindowStyleMaskResizable = 1u << 3;

enum NSBackingStoreType {
    NSBackingStoreRetained = 0,
    NSBackingStoreNonretained = 1,
    NSBackingStoreBuffered = 2
};

namespace detail {
class WindowWidget;
}

class NSWindow {
public:
    // The designated initialiser. With `defer` false the native window is created at once,
    // otherwise when the window is first shown. Qt always double-buffers, so `backing` is kept
    // for the record only.
    NSWindow(NSRect contentRect, NSWindowStyleMask style, NSBackingStoreType backing, bool defer);
    virtual ~NSWindow();
    NSWindow(const NSWindow&) = delete;
    NSWindow& operator=(const NSWindow&) = delete;

    // Called once after the window has been loaded from the interface file.
    virtual void awakeFromNib();
    bool isAwake() const { return m_awake; }

    NSRect frame() const;
    void setFrame(NSRect frameRect, bool display);
    // The client area's size, without decorations.
    NSSize contentSize() const;
    void setContentSize(NSSize size);

    // The window keeps the controller for as long as it is the content (the window's life, as
    // a rule) and shows the controller's view as its content; the window takes the size the
    // controller prefers for its view.
    void setContentViewController(std::shared_ptr<NSViewController> controller);
    NSViewController* contentViewController() const { return m_contentViewController.get(); }

    QString title() const;
    void setTitle(const QString& title);

    NSWindowStyleMask styleMask() const { return m_styleMask; }
    NSBackingStoreType backingType() const { return m_backing; }
    bool isDeferred() const { return m_deferred; }

    void makeKeyAndOrderFront();
    void orderOut();
    // Asks the window to close, as the close button does: event filters on the widget may
    // refuse; if the close goes through the window hides and the application is told.
    void performClose();
    bool isVisible() const;

    // The Qt widget behind the window.
    QWidget* widget() const;

    // Every window that exists, in creation order.
    static const std::vector<NSWindow*>& allWindows();

private:
    friend class detail::WindowWidget;
    void didClose();
    void didExpose();
    void applyResizability();

    NSWindowStyleMask m_styleMask;
    NSBackingStoreType m_backing;
    bool m_deferred;
    bool m_awake = false;
    bool m_exposed = false;
    std::shared_ptr<NSViewController> m_contentViewController;
    std::unique_ptr<detail::WindowWidget> m_widget;
};

}  // namespace qirkit
