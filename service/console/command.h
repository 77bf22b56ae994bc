// Execution of one operator console command.
#pragma once

#include "service/console/ConsoleTargets.h"

#include <string>

// Writes the command header and the command's output under the standard-output
// lock; "stop"/"exit" then stop the service.
void onCommand(std::string line, const ConsoleTargets& targets);

// The console's help text: seven lines separated by CR LF.
std::string helpText();
