// Logging categories of the window layer. Their debug output is off unless enabled, for
// example with QT_LOGGING_RULES="qirkit.*.debug=true"; it traces every window call so that the
// start-up sequence of an application can be followed from outside.
#pragma once

#include <QLoggingCategory>

namespace qirkit {
Q_DECLARE_LOGGING_CATEGORY(lcWindow)
Q_DECLARE_LOGGING_CATEGORY(lcApplication)
}  // namespace qirkit
