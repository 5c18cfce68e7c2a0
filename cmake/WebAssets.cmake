# The embedded web interface: Vite builds ui/ into the build folder, then
# tools/asset_table_gen compresses each file with brotli, hashes the scripts
# for the page policy, lays out the perfect-hash table and emits it (the data
# through an assembler .incbin). Provides the object library
# tandemix_web_assets, which only the desktop executable links.
set(TANDEMIX_UI_DIR "${CMAKE_SOURCE_DIR}/ui")
set(TANDEMIX_UI_DIST "${CMAKE_BINARY_DIR}/ui-dist")
set(_tandemix_assets_gen_dir "${CMAKE_BINARY_DIR}/generated/web_assets")
if(NOT EXISTS "${TANDEMIX_UI_DIR}/node_modules/.bin/vite")
  message(FATAL_ERROR "The web interface's npm packages are missing (ui/node_modules); run scripts/setup")
endif()

file(GLOB_RECURSE _tandemix_ui_sources CONFIGURE_DEPENDS
  "${TANDEMIX_UI_DIR}/src/*" "${TANDEMIX_UI_DIR}/public/*")
set(_tandemix_ui_inputs ${_tandemix_ui_sources}
  "${TANDEMIX_UI_DIR}/index.html" "${TANDEMIX_UI_DIR}/splashscreen.html" "${TANDEMIX_UI_DIR}/package.json" "${TANDEMIX_UI_DIR}/package-lock.json"
  "${TANDEMIX_UI_DIR}/vite.config.ts" "${TANDEMIX_UI_DIR}/tsconfig.json")
set(_tandemix_ui_stamp "${CMAKE_BINARY_DIR}/ui-dist.stamp")
add_custom_command(
  OUTPUT "${_tandemix_ui_stamp}"
  COMMAND "${TANDEMIX_UI_DIR}/node_modules/.bin/tsc" --noEmit -p "${TANDEMIX_UI_DIR}/tsconfig.json"
  COMMAND "${TANDEMIX_UI_DIR}/node_modules/.bin/vite" build --logLevel warn --outDir "${TANDEMIX_UI_DIST}" --emptyOutDir
  COMMAND ${CMAKE_COMMAND} -E touch "${_tandemix_ui_stamp}"
  WORKING_DIRECTORY "${TANDEMIX_UI_DIR}"
  DEPENDS ${_tandemix_ui_inputs}
  COMMENT "Building the web interface (vite)"
  VERBATIM)

add_executable(tandemix-asset-gen "${CMAKE_SOURCE_DIR}/tools/asset_table_gen.cpp")
target_compile_options(tandemix-asset-gen PRIVATE ${TANDEMIX_WARNINGS})
target_link_libraries(tandemix-asset-gen PRIVATE tandemix_core)

set(_tandemix_assets_outputs
  "${_tandemix_assets_gen_dir}/web_assets.bin"
  "${_tandemix_assets_gen_dir}/web_assets_data.S"
  "${_tandemix_assets_gen_dir}/web_assets_table.cpp")
add_custom_command(
  OUTPUT ${_tandemix_assets_outputs}
  COMMAND tandemix-asset-gen --dist "${TANDEMIX_UI_DIST}" --out "${_tandemix_assets_gen_dir}"
          --icon-svg "${TANDEMIX_UI_DIR}/public/quillmar-logo.svg"
  DEPENDS "${_tandemix_ui_stamp}" tandemix-asset-gen "${TANDEMIX_UI_DIR}/public/quillmar-logo.svg"
  COMMENT "Embedding the web interface"
  VERBATIM)

enable_language(ASM)
add_library(tandemix_web_assets OBJECT
  "${_tandemix_assets_gen_dir}/web_assets_table.cpp" "${_tandemix_assets_gen_dir}/web_assets_data.S")
target_link_libraries(tandemix_web_assets PRIVATE tandemix_core)
# .incbin is invisible to dependency scanning: rebuild when the data changes.
set_source_files_properties("${_tandemix_assets_gen_dir}/web_assets_data.S" PROPERTIES
  OBJECT_DEPENDS "${_tandemix_assets_gen_dir}/web_assets.bin")
