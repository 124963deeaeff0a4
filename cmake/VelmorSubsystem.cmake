# One static library per subsystem folder: the SOURCES named (under src/),
# public headers under include/, and the TESTS named (under tests/) as one
# GoogleTest executable. Every file is listed by name, so a file left out of
# a list, or a stray one in a folder, shows rather than being built unseen.
# TEST_DEPENDS: what the tests link beyond the subsystem itself.
function(velmor_subsystem name)
  cmake_parse_arguments(ARG "" "" "SOURCES;TESTS;DEPENDS;TEST_DEPENDS" ${ARGN})
  list(TRANSFORM ARG_SOURCES PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/src/")
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name}
    PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
    PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})

  if(VELMOR_BUILD_TESTS AND ARG_TESTS)
    list(TRANSFORM ARG_TESTS PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/tests/")
    add_executable(${name}-tests ${ARG_TESTS})
    target_include_directories(${name}-tests PRIVATE
      "${CMAKE_CURRENT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}/tests")
    target_link_libraries(${name}-tests PRIVATE ${name} ${ARG_TEST_DEPENDS}
      GTest::gtest GTest::gtest_main Threads::Threads)
    gtest_discover_tests(${name}-tests DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
