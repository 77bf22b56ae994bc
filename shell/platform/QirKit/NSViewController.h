// A controller that owns one view. The view is made on first use by loadView(); a window shows
// it as its content when the controller becomes the window's content view controller.
#pragma once

#include "shell/platform/QirKit/Geometry.h"

#include <QPointer>
#include <QWidget>

namespace qirkit {

class NSViewController {
public:
    NSViewController();
    virtual ~NSViewController();
    NSViewController(const NSViewController&) = delete;
    NSViewController& operator=(const NSViewController&) = delete;

    // The controller's view, loaded on first call. The controller owns it.
    QWidget* view();
    bool isViewLoaded() const { return !m_view.isNull(); }

    // The size the view asks for; a window adopts it when the controller becomes its content.
    // An empty size means "the view's current size".
    NSSize preferredContentSize() const { return m_preferredContentSize; }
    void setPreferredContentSize(NSSize size) { m_preferredContentSize = size; }

protected:
    // Makes the view. The default is an empty widget.
    virtual QWidget* loadView();
    // Called once right after the view has been loaded.
    virtual void viewDidLoad() {}
    // Deletes the view now (subclasses whose view uses their members call this first in their
    // destructor).
    void releaseView();

private:
    QPointer<QWidget> m_view;
    NSSize m_preferredContentSize;
};

}  // namespace qirkit
