/*
 * Defines the version text the application reports in its events.
 */
#include "app_context/version.hpp"

namespace tandemix::app_context {

const char* const kVersionText = "0.7.1";

}  // namespace tandemix::app_context
