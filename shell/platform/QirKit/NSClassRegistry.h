// Classes that an interface file can name, by their module-qualified name ("Module.Class").
// A program registers its window and delegate classes with a static registration object:
//
//   const qirkit::WindowClassRegistration<MyWindow> registration("MyModule.MyWindow");
#pragma once

#include "shell/platform/QirKit/NSApplication.h"
#include "shell/platform/QirKit/NSWindow.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>

namespace qirkit {

class NSClassRegistry {
public:
    using WindowFactory = std::function<std::unique_ptr<NSWindow>(
        NSRect contentRect, NSWindowStyleMask style, NSBackingStoreType backing, bool defer)>;
    using DelegateFactory = std::function<std::unique_ptr<NSApplicationDelegate>()>;

    static NSClassRegistry& shared();

    // A name registered twice keeps its first class.
    bool registerWindowClass(const QString& name, WindowFactory factory);
    bool registerDelegateClass(const QString& name, DelegateFactory factory);

    // Null when no class of that name is registered.
    std::unique_ptr<NSWindow> makeWindow(const QString& name, NSRect contentRect,
                                         NSWindowStyleMask style, NSBackingStoreType backing,
                                         bool defer) const;
    std::unique_ptr<NSApplicationDelegate> makeDelegate(const QString& name) const;

private:
    std::map<QString, WindowFactory> m_windows;
    std::map<QString, DelegateFactory> m_delegates;
};

template <class Window>
struct WindowClassRegistration {
    explicit WindowClassRegistration(const char* name) {
        NSClassRegistry::shared().registerWindowClass(
            QString::fromLatin1(name),
            [](NSRect rect, NSWindowStyleMask style, NSBackingStoreType backing, bool defer) {
                return std::unique_ptr<NSWindow>(
                    std::make_unique<Window>(rect, style, backing, defer));
            });
    }
};

template <class Delegate>
struct DelegateClassRegistration {
    explicit DelegateClassRegistration(const char* name) {
        NSClassRegistry::shared().registerDelegateClass(QString::fromLatin1(name), [] {
            return std::unique_ptr<NSApplicationDelegate>(std::make_unique<Delegate>());
        });
    }
};

}  // namespace qirkit
