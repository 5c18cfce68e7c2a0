# The application folder as shipped: `cmake --install <build> --prefix <folder>`
# lays out the executable and resources/ (Help Desk documents, the bundled
# Node.js) in a folder of the application's own, then writes the marker
# (cmake/AppMarker.cmake) that lets the updater replace that folder. The
# prefix must be a folder of its own (default /opt/quillmar-tandemix).
#
# The default install is always the product (quillmar-tandemix, the
# production address table). The end-to-end tests' application is the "e2e"
# component, left out of the default install: `cmake --install <build>
# --component e2e --prefix <folder>` lays it out the same way under its own
# name, quillmar-tandemix-e2e.
function(tandemix_install_application target component)
  if(NOT TARGET ${target})
    return()
  endif()
  if(component STREQUAL "app")
    set(exclude)
  else()
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION . COMPONENT ${component} ${exclude})
  install(DIRECTORY ${CMAKE_BINARY_DIR}/resources/ DESTINATION resources USE_SOURCE_PERMISSIONS
          COMPONENT ${component} ${exclude} PATTERN nodejs.stamp EXCLUDE)
  install(CODE "
    execute_process(COMMAND \"${CMAKE_COMMAND}\"
      \"-DAPP_DIR=\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\"
      \"-DAPP_VERSION=${PROJECT_VERSION}\"
      \"-DAPP_ENTRIES=${target};resources\"
      -P \"${CMAKE_SOURCE_DIR}/cmake/AppMarker.cmake\"
      COMMAND_ERROR_IS_FATAL ANY)" COMPONENT ${component} ${exclude})
endfunction()
tandemix_install_application(quillmar-tandemix app)
tandemix_install_application(quillmar-tandemix-e2e e2e)
