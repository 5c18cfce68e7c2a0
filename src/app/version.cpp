#include "app/version.hpp"

namespace tandemix {

// project(VERSION) of the build (CMakeLists.txt); a build without it does
// not compile rather than report a wrong version.
const char* const kVersionText = TANDEMIX_PROJECT_VERSION;

}  // namespace tandemix
