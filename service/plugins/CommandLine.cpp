/*
 * Judges a line by its first byte; '_' and '[' pass too, lying between 'Z' and 'a'.
 */
#include "service/plugins/CommandLine.h"

bool IsCmdInArea(std::string line) {
    if (line.empty()) {
        return false;
    }
    const unsigned char c = static_cast<unsigned char>(line[0]);
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'z');
}
