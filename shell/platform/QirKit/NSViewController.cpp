#include "shell/platform/QirKit/NSViewController.h"

namespace qirkit {

NSViewController::NSViewController() = default;

NSViewController::~NSViewController() {
    releaseView();
}

QWidget* NSViewController::view() {
    if (m_view.isNull()) {
        m_view = loadView();
        viewDidLoad();
    }
    return m_view.data();
}

QWidget* NSViewController::loadView() {
    return new QWidget;
}

void NSViewController::releaseView() {
    // The view may sit inside a window; deleting it detaches it from there.
    delete m_view.data();
    m_view.clear();
}

}  // namespace qirkit
