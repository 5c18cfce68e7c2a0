#pragma once
// The application's version, as project(VERSION) in CMakeLists.txt sets it:
// the one source of the running version (the updater, the marker written at
// install, analytics and feedback). Defined in version.cpp, which is a
// library of its own (tandemix_version): an update test builds the next
// release by compiling that file with a bumped project version.
namespace tandemix {

extern const char* const kVersionText;

}  // namespace tandemix
