/*
 * Maps class names to factories, so that windows and delegates can be made from names read at run
 * time. Registration objects fill the two maps, and the make methods look a name up and call its
 * factory.
 */
#include "shell/platform/QirKit/NSClassRegistry.h"

namespace qirkit {

// A static inside the function exists from its first use, so registration objects in any source
// file can call this during static initialization, whatever their order.
NSClassRegistry& NSClassRegistry::shared() {
    static NSClassRegistry registry;
    return registry;
}

// emplace() leaves an existing entry alone, and `second` is then false, which tells the caller
// that the name was taken.
bool NSClassRegistry::registerWindowClass(const QString& name, WindowFactory factory) {
    return m_windows.emplace(name, std::move(factory)).second;
}

bool NSClassRegistry::registerDelegateClass(const QString& name, DelegateFactory factory) {
    return m_delegates.emplace(name, std::move(factory)).second;
}

std::unique_ptr<NSWindow> NSClassRegistry::makeWindow(const QString& name, NSRect contentRect,
                                                      NSWindowStyleMask style,
                                                      NSBackingStoreType backing,
                                                      bool defer) const {
    // The lookup is exact, including case and the module prefix.
    const auto found = m_windows.find(name);
    if (found == m_windows.end()) {
        return nullptr;
    }
    return found->second(contentRect, style, backing, defer);
}

std::unique_ptr<NSApplicationDelegate> NSClassRegistry::makeDelegate(const QString& name) const {
    const auto found = m_delegates.find(name);
    return found == m_delegates.end() ? nullptr : found->second();
}

}  // namespace qirkit
