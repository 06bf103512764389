#pragma once
#include <string>

namespace foundation {

// A random (version 4) UUID in upper-case text: "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string makeUuid();
// True for the 8-4-4-4-12 hexadecimal form (either case).
bool isUuid(const std::string& text);

}  // namespace foundation
