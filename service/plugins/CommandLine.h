// Which operator lines reach the plug-ins as a "command" message: the console
// passes these on, and qir-plugin warns about a line it would not.
#pragma once

#include <string>

// True when line is not empty and its first byte is a digit or lies in 'A'..'z'.
bool IsCmdInArea(std::string line);
