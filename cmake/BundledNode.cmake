# The Node.js runtime the application ships: <exe dir>/resources/nodejs with
# bin/node, bin/npm, bin/npx and lib/node_modules/npm, copied from the
# system's Node 20 installation. TANDEMIX_NODEJS_DIR overrides the location
# at run time (packagers, tests).
find_program(TANDEMIX_NODE_EXECUTABLE node REQUIRED)
get_filename_component(_tandemix_node_real "${TANDEMIX_NODE_EXECUTABLE}" REALPATH)
get_filename_component(_tandemix_node_bin "${_tandemix_node_real}" DIRECTORY)
get_filename_component(_tandemix_node_prefix "${_tandemix_node_bin}" DIRECTORY)
set(_tandemix_npm_dir "${_tandemix_node_prefix}/lib/node_modules/npm")
if(NOT EXISTS "${_tandemix_npm_dir}/bin/npm-cli.js")
  message(FATAL_ERROR "npm not found at ${_tandemix_npm_dir}; run scripts/setup")
endif()
execute_process(COMMAND "${_tandemix_node_real}" --version OUTPUT_VARIABLE _tandemix_node_version
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _tandemix_node_version MATCHES "^v20\\.")
  message(WARNING "The bundled Node.js should be version 20; found ${_tandemix_node_version}")
endif()

set(TANDEMIX_NODEJS_TREE "${CMAKE_BINARY_DIR}/resources/nodejs")
set(_tandemix_node_stamp "${CMAKE_BINARY_DIR}/resources/nodejs.stamp")
add_custom_command(
  OUTPUT "${_tandemix_node_stamp}"
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${TANDEMIX_NODEJS_TREE}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${TANDEMIX_NODEJS_TREE}/bin" "${TANDEMIX_NODEJS_TREE}/lib/node_modules"
  COMMAND ${CMAKE_COMMAND} -E copy "${_tandemix_node_real}" "${TANDEMIX_NODEJS_TREE}/bin/node"
  COMMAND ${CMAKE_COMMAND} -E copy_directory "${_tandemix_npm_dir}" "${TANDEMIX_NODEJS_TREE}/lib/node_modules/npm"
  COMMAND ${CMAKE_COMMAND} -E create_symlink ../lib/node_modules/npm/bin/npm-cli.js "${TANDEMIX_NODEJS_TREE}/bin/npm"
  COMMAND ${CMAKE_COMMAND} -E create_symlink ../lib/node_modules/npm/bin/npx-cli.js "${TANDEMIX_NODEJS_TREE}/bin/npx"
  COMMAND ${CMAKE_COMMAND} -E touch "${_tandemix_node_stamp}"
  DEPENDS "${_tandemix_node_real}"
  COMMENT "Bundling Node.js ${_tandemix_node_version} into resources/nodejs"
  VERBATIM)
add_custom_target(tandemix_bundled_node ALL DEPENDS "${_tandemix_node_stamp}")
