# The application folder as shipped: `cmake --install <build> --prefix <folder>`
# lays out the executable and resources/ (Help Desk documents, the bundled
# Node.js) in a folder of the application's own, then writes the marker
# (cmake/AppMarker.cmake) that lets the updater replace that folder. The
# prefix must be a folder of its own (default /opt/quillmar-tandemix).
if(TARGET quillmar-tandemix)
  install(TARGETS quillmar-tandemix RUNTIME DESTINATION .)
  install(DIRECTORY ${CMAKE_BINARY_DIR}/resources/ DESTINATION resources USE_SOURCE_PERMISSIONS
          PATTERN nodejs.stamp EXCLUDE)
  install(CODE "
    execute_process(COMMAND \"${CMAKE_COMMAND}\"
      \"-DAPP_DIR=\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\"
      \"-DAPP_VERSION=${PROJECT_VERSION}\"
      \"-DAPP_ENTRIES=quillmar-tandemix;resources\"
      -P \"${CMAKE_SOURCE_DIR}/cmake/AppMarker.cmake\"
      COMMAND_ERROR_IS_FATAL ANY)")
endif()
