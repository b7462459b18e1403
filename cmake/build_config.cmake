# Reads config/build.json, the one file of build settings that the C++ code
# (through generated/build_config.h) and the front end (through Vite) share.
set(VANTREL_CONFIG_FILE ${PROJECT_SOURCE_DIR}/config/build.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VANTREL_CONFIG_FILE})
file(READ ${VANTREL_CONFIG_FILE} VANTREL_CONFIG_JSON)

set(_defs "")
string(JSON _count LENGTH "${VANTREL_CONFIG_JSON}")
math(EXPR _last "${_count} - 1")
foreach(i RANGE ${_last})
  string(JSON _key MEMBER "${VANTREL_CONFIG_JSON}" ${i})
  string(JSON _value GET "${VANTREL_CONFIG_JSON}" ${_key})
  # camelCase key -> UPPER_SNAKE_CASE constant
  string(REGEX REPLACE "([a-z0-9])([A-Z])" "\\1_\\2" _name "${_key}")
  string(TOUPPER "${_name}" _name)
  string(REPLACE "\\" "\\\\" _value "${_value}")
  string(REPLACE "\"" "\\\"" _value "${_value}")
  string(APPEND _defs "inline constexpr const char* ${_name} = \"${_value}\";\n")
endforeach()

file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/build_config.h CONTENT
"// Generated from config/build.json by CMake; do not edit.
#pragma once
namespace vantrel::build {
${_defs}}  // namespace vantrel::build
" @ONLY)
