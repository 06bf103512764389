#pragma once
// The older name of testsupport::ScopedEnvironment (tests/support/ScopedEnvironment.hpp).

#include "tests/support/ScopedEnvironment.hpp"

namespace testsupport {

using ScopedEnv = ScopedEnvironment;

}  // namespace testsupport
