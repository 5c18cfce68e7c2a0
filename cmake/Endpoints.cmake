# Every outside address the application talks to. Production defaults; tests
# and the end-to-end build override them with loopback fakes.
set(TANDEMIX_BACKEND_URL "https://api.quillmar.app/graphql" CACHE STRING "GraphQL backend endpoint")
set(TANDEMIX_WEB_APP_URL "https://app.quillmar.app" CACHE STRING "Web application origin")
set(TANDEMIX_ENVIRONMENT "production" CACHE STRING "Deployment name")
set(TANDEMIX_ANALYTICS_US_URL "https://us.analytics.quillmar.app" CACHE STRING "Analytics base address, US region (no trailing slash)")
set(TANDEMIX_ANALYTICS_EU_URL "https://eu.analytics.quillmar.app" CACHE STRING "Analytics base address, EU region (no trailing slash)")
set(TANDEMIX_ANALYTICS_API_KEY "Q-US-7310042615" CACHE STRING "Analytics application key (region code inside)")
set(TANDEMIX_GOOGLE_AUTH_URL "https://accounts.google.com/o/oauth2/v2/auth" CACHE STRING "Google authorization endpoint")
set(TANDEMIX_GOOGLE_CLIENT_ID_PRODUCTION "531046287519-w9hc2rk5yv7zq0jd4nfa8tmg1xsl3bpe.apps.googleusercontent.com" CACHE STRING "Google OAuth client id (production)")
set(TANDEMIX_GOOGLE_CLIENT_ID_DEVELOPMENT "531046287519-m4qz8wxv0cnry6kg3sfj1eha5udo9tbp.apps.googleusercontent.com" CACHE STRING "Google OAuth client id (development)")
set(TANDEMIX_ANTHROPIC_API_URL "https://api.anthropic.com" CACHE STRING "Anthropic API base")
set(TANDEMIX_OPENAI_API_URL "https://api.openai.com" CACHE STRING "OpenAI API base")
set(TANDEMIX_GEMINI_API_URL "https://generativelanguage.googleapis.com" CACHE STRING "Gemini API base")
# The webhook address is a secret of whoever ships the build: none by default,
# and without one feedback reports are refused before anything is sent.
set(TANDEMIX_FEEDBACK_WEBHOOK_URL "" CACHE STRING "Feedback webhook (empty: feedback off)")
set(TANDEMIX_UPDATE_ENDPOINT "https://releases.quillmar.app/tandemix/{{target}}/{{current_version}}" CACHE STRING "Update manifest endpoint")
set(TANDEMIX_UPDATE_PUBKEY "" CACHE STRING "Update signature public key")
set(TANDEMIX_AVATAR_BASE_URL "https://avatars.quillmar.app" CACHE STRING "Avatar image base")


# Test builds only: TANDEMIX_TEST_ORIGIN (a loopback origin such as
# http://127.0.0.1:41234) replaces the scheme, host and port of every outside
# address at run time, so the end-to-end run reaches fakes on ports it chose.
option(TANDEMIX_TEST_ENDPOINT_OVERRIDE "Honour TANDEMIX_TEST_ORIGIN (test builds only)" OFF)
if(TANDEMIX_TEST_ENDPOINT_OVERRIDE)
  set(TANDEMIX_TEST_ENDPOINT_OVERRIDE_VALUE true)
else()
  set(TANDEMIX_TEST_ENDPOINT_OVERRIDE_VALUE false)
endif()

# Whether the table is a test table (loopback addresses, a test update key):
# an application built with one says so in the first line it logs.
set(TANDEMIX_TEST_TABLE_VALUE false)

# Every outside address above on a loopback port where nothing listens (each
# keeps a path of its own), set in the calling scope.
macro(tandemix_loopback_endpoints)
  set(TANDEMIX_TEST_TABLE_VALUE true)
  set(loopback "http://127.0.0.1:9")
  set(TANDEMIX_BACKEND_URL "${loopback}/graphql")
  set(TANDEMIX_WEB_APP_URL "${loopback}/app")
  set(TANDEMIX_ANALYTICS_US_URL "${loopback}/analytics-us")
  set(TANDEMIX_ANALYTICS_EU_URL "${loopback}/analytics-eu")
  set(TANDEMIX_GOOGLE_AUTH_URL "${loopback}/google-auth")
  set(TANDEMIX_ANTHROPIC_API_URL "${loopback}/anthropic")
  set(TANDEMIX_OPENAI_API_URL "${loopback}/openai")
  set(TANDEMIX_GEMINI_API_URL "${loopback}/gemini")
  set(TANDEMIX_FEEDBACK_WEBHOOK_URL "${loopback}/feedback")
  set(TANDEMIX_UPDATE_ENDPOINT "${loopback}/update/{{target}}/{{current_version}}")
  set(TANDEMIX_AVATAR_BASE_URL "${loopback}/avatars")
endmacro()

# Benchmark builds: the whole build on loopback addresses, so nothing it runs
# reaches the network unless a run moves it to its fakes.
option(TANDEMIX_LOOPBACK_ENDPOINTS "Every outside address on a closed loopback port" OFF)
if(TANDEMIX_LOOPBACK_ENDPOINTS)
  tandemix_loopback_endpoints()
endif()

configure_file(${CMAKE_SOURCE_DIR}/src/config/endpoints.cpp.in ${CMAKE_BINARY_DIR}/generated/endpoints.cpp @ONLY)

# The test run's one build: its headless tests, its tools and the desktop
# application keep the addresses above, and beside them it builds the
# end-to-end tests' own application, quillmar-tandemix-e2e, with a table of
# its own compiled into the executable (it takes the place of the core
# library's, as an executable's own version.cpp does): every address on a
# closed loopback port, TANDEMIX_TEST_ORIGIN honoured, and the update key
# given here, so no end-to-end test reaches the network and none can replace
# the build. The core is compiled once for both. That application has a
# name of its own and installs only as the "e2e" component
# (`cmake --install <build> --component e2e`): the folder's default install
# is the product, whatever this variable holds.
set(TANDEMIX_E2E_APP_UPDATE_PUBKEY "" CACHE STRING
    "Non-empty: also build quillmar-tandemix-e2e, the end-to-end tests' application, with this update key")
if(TANDEMIX_E2E_APP_UPDATE_PUBKEY)
  function(tandemix_write_e2e_endpoints)
    tandemix_loopback_endpoints()
    set(TANDEMIX_TEST_ENDPOINT_OVERRIDE_VALUE true)
    set(TANDEMIX_TEST_TABLE_VALUE true)
    set(TANDEMIX_UPDATE_PUBKEY "${TANDEMIX_E2E_APP_UPDATE_PUBKEY}")
    configure_file(${CMAKE_SOURCE_DIR}/src/config/endpoints.cpp.in
                   ${CMAKE_BINARY_DIR}/generated/endpoints_e2e_app.cpp @ONLY)
  endfunction()
  tandemix_write_e2e_endpoints()
endif()
