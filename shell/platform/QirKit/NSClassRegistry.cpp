#include "QirKit/NSClassRegistry.h"

namespace qirkit {

NSClassRegistry& NSClassRegistry::shared() {
    static NSClassRegistry registry;
    return registry;
}

bool NSClassRegistry::registerWindowClass(const QString& name, WindowFactory factory) {
    return windows_.emplace(name, std::move(factory)).second;
}

bool NSClassRegistry::registerDelegateClass(const QString& name, DelegateFactory factory) {
    return delegates_.emplace(name, std::move(factory)).second;
}

std::unique_ptr<NSWindow> NSClassRegistry::makeWindow(const QString& name, NSRect contentRect,
                                                      NSWindowStyleMask style,
                                                      NSBackingStoreType backing,
                                                      bool defer) const {
    const auto found = windows_.find(name);
    if (found == windows_.end()) {
        return nullptr;
    }
    return found->second(contentRect, style, backing, defer);
}

std::unique_ptr<NSApplicationDelegate> NSClassRegistry::makeDelegate(const QString& name) const {
    const auto found = delegates_.find(name);
    return found == delegates_.end() ? nullptr : found->second();
}

}  // namespace qirkit
