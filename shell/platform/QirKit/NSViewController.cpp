#include "QirKit/NSViewController.h"

namespace qirkit {

NSViewController::NSViewController() = default;

NSViewController::~NSViewController() {
    releaseView();
}

QWidget* NSViewController::view() {
    if (view_.isNull()) {
        view_ = loadView();
        viewDidLoad();
    }
    return view_.data();
}

QWidget* NSViewController::loadView() {
    return new QWidget;
}

void NSViewController::releaseView() {
    // The view may sit inside a window; deleting it detaches it from there.
    delete view_.data();
    view_.clear();
}

}  // namespace qirkit
