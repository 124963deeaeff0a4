# One static library per subsystem folder: sources under src/, public headers
# under include/, GoogleTest cases under tests/*_test.cpp in one executable.
function(velmor_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name}
      PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
      PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
  else()
    # Headers only (so far).
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${name} INTERFACE ${ARG_DEPENDS})
  endif()

  if(VELMOR_BUILD_TESTS)
    file(GLOB test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
    if(test_sources)
      add_executable(${name}-tests ${test_sources})
      target_include_directories(${name}-tests PRIVATE
        "${CMAKE_CURRENT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}/tests")
      target_link_libraries(${name}-tests PRIVATE ${name} GTest::gtest GTest::gtest_main Threads::Threads)
      gtest_discover_tests(${name}-tests DISCOVERY_TIMEOUT 60)
    endif()
  endif()
endfunction()
