# vantrel_module(<name> DEPS <targets...> [OPS_DEPS <targets...>])
# Builds src/<name>/*.cpp (tests, fuzzers, main.cpp and ops.cpp excluded) into
# the static library vantrel_<name>. Sources are globbed so that adding a file
# needs no edit here.
#
# A feature's operation handlers (src/<name>/ops.cpp) sit above the feature
# and may use modules the feature itself may not (the media operations use the
# download module, which uses media): they become vantrel_<name>_ops, linked
# to vantrel_<name>, vantrel_ops and OPS_DEPS.
function(vantrel_module name)
  cmake_parse_arguments(M "" "" "DEPS;OPS_DEPS" ${ARGN})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/ops.cpp)
    add_library(vantrel_${name}_ops STATIC ${CMAKE_CURRENT_SOURCE_DIR}/ops.cpp)
    target_link_libraries(vantrel_${name}_ops PUBLIC vantrel_${name} vantrel_ops ${M_OPS_DEPS})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz|/main|/ops)\\.cpp$")
  if(srcs)
    add_library(vantrel_${name} STATIC ${srcs})
    target_include_directories(vantrel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(vantrel_${name} PUBLIC ${M_DEPS})
  else()
    add_library(vantrel_${name} INTERFACE)
    target_include_directories(vantrel_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(vantrel_${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# vantrel_tests(<module> LIBS <targets...>)
# tests/<module>/*_test.cpp  -> test_<module>        (label unit)
# tests/<module>/*_itest.cpp -> itest_<module>       (label integration)
function(vantrel_tests module)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  foreach(kind unit integration)
    if(kind STREQUAL "unit")
      file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
      set(exe test_${module})
    else()
      file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_itest.cpp)
      set(exe itest_${module})
    endif()
    if(srcs)
      add_executable(${exe} ${srcs})
      target_link_libraries(${exe} PRIVATE ${T_LIBS} vantrel_test_support GTest::gtest GTest::gmock GTest::gtest_main)
      gtest_discover_tests(${exe}
        DISCOVERY_MODE PRE_TEST
        PROPERTIES LABELS ${kind} ENVIRONMENT "VANTREL_SOURCE_DIR=${PROJECT_SOURCE_DIR};VANTREL_BINARY_DIR=${PROJECT_BINARY_DIR}")
    endif()
  endforeach()
endfunction()
