#pragma once
// The application's version. Defined in version.cpp, which is a library of
// its own (tandemix_version): an update test links a build of the
// application that names the next version by giving its own definition.
namespace tandemix::app_context {

extern const char* const kVersionText;

}  // namespace tandemix::app_context
