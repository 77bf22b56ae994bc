// Execution of one operator console command.
#pragma once

#include <string>

// Writes the command header and the command's output under the standard-output
// lock; "stop"/"exit" then stop the service.
void onCommand(std::string line);

// The console's help text: seven lines separated by CR LF.
std::string helpText();
