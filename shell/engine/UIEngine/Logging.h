// Logging categories of the UI engine; debug output is off unless enabled, for example with
// QT_LOGGING_RULES="uiengine.*.debug=true".
#pragma once

#include <QLoggingCategory>

namespace uiengine {
Q_DECLARE_LOGGING_CATEGORY(lcRegistry)
Q_DECLARE_LOGGING_CATEGORY(lcView)
}  // namespace uiengine
