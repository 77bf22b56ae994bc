/*
 * Defines the engine's two logging categories, which pass messages from info level upwards by
 * default.
 */
#include "shell/engine/UIEngine/Logging.h"

namespace uiengine {
Q_LOGGING_CATEGORY(lcRegistry, "uiengine.registry", QtInfoMsg)
Q_LOGGING_CATEGORY(lcView, "uiengine.view", QtInfoMsg)
}  // namespace uiengine
