/*
 * Defines both categories with QtInfoMsg as the lowest level enabled by default.
 */
#include "shell/platform/QirKit/Logging.h"

namespace qirkit {
Q_LOGGING_CATEGORY(lcWindow, "qirkit.window", QtInfoMsg)
Q_LOGGING_CATEGORY(lcApplication, "qirkit.application", QtInfoMsg)
}  // namespace qirkit
