# bexil_add_library(name dir [FLAT] [EXCLUDE files...] [DEPS targets...] [PRIVATE targets...])
# Every .cpp below dir makes up the library, so a new source file needs no
# edit here; FLAT takes only the files directly in dir. A folder with no
# sources gives an interface library. DEPS are what the library's own headers
# include, handed on to whatever links it; PRIVATE are what only its sources
# include: linked, but their headers stay out of sight of those above.
#
# A target sees only the headers of the targets it links: each library gets
# an include root of its own in the build tree that holds a link to the
# source folder it owns (build/<preset>/include/<name>/daemon/stream ->
# src/daemon/stream), exposed to those that link it. Nothing exposes src/
# as a whole, so an include across a boundary the targets do not name fails
# to compile.
function(bexil_add_library name dir)
  cmake_parse_arguments(ARG "FLAT" "" "EXCLUDE;DEPS;PRIVATE" ${ARGN})
  if(ARG_FLAT)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  endif()
  # Patterns match below the library's folder only, never the checkout's own path.
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${dir}/${ex}$")
  endforeach()

  set(root ${CMAKE_BINARY_DIR}/include/${name})
  string(REGEX REPLACE "^src/" "" owned ${dir})
  get_filename_component(parent ${root}/${owned} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(ARG_FLAT)
    # Only the files of the folder itself: its subfolders belong to others.
    file(MAKE_DIRECTORY ${root}/${owned})
    file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.hpp)
    foreach(h IN LISTS headers)
      get_filename_component(hname ${h} NAME)
      if(NOT EXISTS ${root}/${owned}/${hname})
        file(CREATE_LINK ${h} ${root}/${owned}/${hname} SYMBOLIC)
      endif()
    endforeach()
  elseif(NOT EXISTS ${root}/${owned})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${dir} ${root}/${owned} SYMBOLIC)
  endif()

  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${root})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${root})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE})
  endif()
endfunction()

# bexil_add_test_folder(dir [DEPS targets...] [LAUNCHER program] [LABEL label])
# One test executable per folder of *Test.cpp files; ctest sees each test,
# with one label: LABEL (unit when none is given), or x11 for the suites of
# a file that starts a private X server, so that `ctest -L unit` needs none.
function(bexil_add_test_folder dir)
  cmake_parse_arguments(ARG "" "LAUNCHER;LABEL" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*Test.cpp)
  if(NOT sources)
    return()
  endif()
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  string(REPLACE "/" "_" exe "test_${dir}")
  add_executable(${exe} ${sources})
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # A launcher runs the tests (and their discovery) through a wrapper.
  if(ARG_LAUNCHER)
    set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR ${ARG_LAUNCHER})
  endif()

  set(x11_suites "")
  foreach(src IN LISTS sources)
    file(READ ${src} text)
    if(NOT text MATCHES "XvfbSuite|XvfbDisplay|AccessibilityDesktop")
      continue()
    endif()
    string(REGEX MATCHALL "\nTEST(_F|_P)?\\([A-Za-z0-9_]+," heads "${text}")
    foreach(head IN LISTS heads)
      string(REGEX REPLACE ".*\\(([A-Za-z0-9_]+),$" "\\1" suite "${head}")
      list(APPEND x11_suites "${suite}.*" "*/${suite}.*")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES x11_suites)

  set(environment "BEXIL_SOURCE_DIR=${CMAKE_SOURCE_DIR};BEXIL_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(x11_suites)
    list(JOIN x11_suites ":" filter)
    gtest_discover_tests(${exe}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      DISCOVERY_TIMEOUT 120
      TEST_FILTER "${filter}"
      PROPERTIES TIMEOUT 300 LABELS x11 ENVIRONMENT "${environment}")
    set(filter "-${filter}")
  else()
    set(filter "*")
  endif()
  gtest_discover_tests(${exe}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 120
    TEST_FILTER "${filter}"
    PROPERTIES TIMEOUT 300 LABELS ${ARG_LABEL} ENVIRONMENT "${environment}")
endfunction()
