# The front end inside the program: `npm run build` in web/ writes the page
# into this build folder (web/dist in the source tree is only for working on
# the front end by hand), and tools/embed_web_assets.cpp turns it into the
# Brotli-compressed asset table, library vantrel_web_assets.
find_program(NPM_PROGRAM npm REQUIRED)
set(VANTREL_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
set(VANTREL_WEB_DIST ${PROJECT_BINARY_DIR}/web-dist)
set(VANTREL_WEB_STAMP ${PROJECT_BINARY_DIR}/web-dist.stamp)
set(VANTREL_WEB_ASSETS_CPP ${PROJECT_BINARY_DIR}/generated/web_assets.cpp)

file(GLOB_RECURSE _web_sources CONFIGURE_DEPENDS ${VANTREL_WEB_DIR}/src/*)
list(FILTER _web_sources EXCLUDE REGEX "\\.test\\.tsx?$")
set(_web_inputs ${_web_sources}
  ${VANTREL_WEB_DIR}/index.html ${VANTREL_WEB_DIR}/package.json ${VANTREL_WEB_DIR}/package-lock.json
  ${VANTREL_WEB_DIR}/vite.config.ts ${VANTREL_WEB_DIR}/tsconfig.json ${PROJECT_SOURCE_DIR}/config/build.json)

add_custom_command(OUTPUT ${VANTREL_WEB_STAMP}
  COMMAND ${NPM_PROGRAM} run --silent build -- --outDir ${VANTREL_WEB_DIST} --emptyOutDir --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${VANTREL_WEB_STAMP}
  WORKING_DIRECTORY ${VANTREL_WEB_DIR}
  DEPENDS ${_web_inputs}
  COMMENT "Building the front end (npm run build)"
  VERBATIM)

add_executable(embed_web_assets ${PROJECT_SOURCE_DIR}/tools/embed_web_assets.cpp
  ${PROJECT_SOURCE_DIR}/src/framework/embedded_assets.cpp)
target_include_directories(embed_web_assets PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(embed_web_assets PRIVATE PkgConfig::BROTLI)

add_custom_command(OUTPUT ${VANTREL_WEB_ASSETS_CPP}
  COMMAND embed_web_assets ${VANTREL_WEB_DIST} ${VANTREL_WEB_ASSETS_CPP}
  DEPENDS ${VANTREL_WEB_STAMP} embed_web_assets
  COMMENT "Embedding the front end"
  VERBATIM)

add_library(vantrel_web_assets STATIC ${VANTREL_WEB_ASSETS_CPP})
target_link_libraries(vantrel_web_assets PUBLIC vantrel_framework)
