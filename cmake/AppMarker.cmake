# Writes the marker that makes a folder the application's own,
# .quillmar-tandemix-app: a JSON object with the version and the top-level
# entries the application ships. The updater replaces only a folder that
# carries it, and refuses one holding entries the marker does not name.
#
#   cmake -DAPP_DIR=<folder> -DAPP_VERSION=<version> "-DAPP_ENTRIES=<name;...>" \
#         -P cmake/AppMarker.cmake
foreach(required APP_DIR APP_VERSION APP_ENTRIES)
  if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
    message(FATAL_ERROR "AppMarker.cmake: ${required} is not set")
  endif()
endforeach()
set(marker "{}")
string(JSON marker SET "${marker}" version "\"${APP_VERSION}\"")
string(JSON marker SET "${marker}" entries "[]")
set(index 0)
foreach(entry IN LISTS APP_ENTRIES)
  if(NOT entry MATCHES "^[A-Za-z0-9][A-Za-z0-9._-]*$")
    message(FATAL_ERROR "AppMarker.cmake: \"${entry}\" is not a plain file name")
  endif()
  if(NOT EXISTS "${APP_DIR}/${entry}")
    message(FATAL_ERROR "AppMarker.cmake: ${APP_DIR}/${entry} does not exist")
  endif()
  string(JSON marker SET "${marker}" entries ${index} "\"${entry}\"")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${APP_DIR}/.quillmar-tandemix-app" "${marker}\n")
