# Helpers shared by every folder's CMakeLists.txt.

# Warnings for our own code (never for third-party headers, which come in as SYSTEM); errors only when
# TONWICK_WERROR is on (the project's own scripts and CI), so other compilers and packagers can build.
# GCC 12 at -O3 reports a false overlap (-Wrestrict) for `"text" + std::string` (GCC bug 105651): off there.
function(tonwick_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${TONWICK_WERROR}>:-Werror>
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)
endfunction()

# TONWICK_SANITIZE builds every target with -fsanitize=<value> (thread, or address,undefined).
# ThreadSanitizer from GCC 12 maps its shadow at fixed addresses that a kernel's high mmap randomisation can
# overlap, so test binaries (their discovery included) run with address randomisation off.
function(tonwick_sanitizers)
  if(TONWICK_SANITIZE STREQUAL "")
    return()
  endif()
  if(NOT TONWICK_SANITIZE MATCHES "^(thread|address,undefined|address|undefined)$")
    message(FATAL_ERROR "TONWICK_SANITIZE is thread, address,undefined or empty, not '${TONWICK_SANITIZE}'")
  endif()
  # GCC's flow analysis of sanitized code reports uninitialised reads that are not there (std::variant,
  # std::optional moves): a warning, not an error, in these builds.
  add_compile_options(-fsanitize=${TONWICK_SANITIZE} -fno-omit-frame-pointer -Wno-error=maybe-uninitialized)
  add_link_options(-fsanitize=${TONWICK_SANITIZE})
  if(TONWICK_SANITIZE STREQUAL "thread")
    find_program(TONWICK_SETARCH setarch REQUIRED)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TONWICK_SETARCH} ${CMAKE_HOST_SYSTEM_PROCESSOR} -R PARENT_SCOPE)
  endif()
endfunction()

# ThreadSanitizer kept out of the listed sources: functions dispatched through ifunc (target_clones) have
# resolvers the dynamic linker runs before ThreadSanitizer's runtime is set up.
function(tonwick_thread_unsanitized)
  if(TONWICK_SANITIZE STREQUAL "thread")
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS -fno-sanitize=thread)
  endif()
endfunction()

# Adds each listed subdirectory of BASE that holds a CMakeLists.txt.
function(tonwick_add_subdirectories base)
  foreach(dir ${ARGN})
    if(EXISTS ${base}/${dir}/CMakeLists.txt)
      add_subdirectory(${base}/${dir})
    endif()
  endforeach()
endfunction()

# Adds every direct subdirectory of the current source folder that holds a CMakeLists.txt, in name order,
# except those listed after EXCLUDE. Nothing names a folder that may not exist yet: a new one is picked up.
function(tonwick_add_all_subdirectories)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  if(ARG_EXCLUDE)
    list(REMOVE_ITEM children ${ARG_EXCLUDE})
  endif()
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# tonwick_library(<name> [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [EXCLUDE <regex>])
# One library per folder: every .cpp/.c below the current folder (new files are picked up on rebuild).
# Headers are included by their path from the repository root: #include "Platform/Audio/Format.hpp".
function(tonwick_library name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  add_library(${name} STATIC ${sources})
  set_property(GLOBAL APPEND PROPERTY TONWICK_LIBRARIES ${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  tonwick_warnings(${name})
endfunction()

# tonwick_test(<name> LIBS ... [SOURCES ...] [LABELS ...] [TIMEOUT s] [ENVIRONMENT ...])
# A GoogleTest executable from every .cpp in the current folder (or the given sources).
# Each test case becomes a CTest test named "<name>.<Suite>.<Case>".
function(tonwick_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS;SOURCES;LABELS;ENVIRONMENT" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT TONWICK_SANITIZE STREQUAL "")
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 6")  # sanitized code runs several times slower
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    TONWICK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TONWICK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  tonwick_warnings(${name})
  # Tests against a real sound server measure audio in real time: they run alone, so a loaded machine
  # (CI has two cores) cannot starve the capture they time.
  set(serial FALSE)
  if("soundserver" IN_LIST ARG_LABELS)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    TEST_LIST ${name}_plain_tests
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} RUN_SERIAL ${serial})
  # Most desktops serve the PulseAudio protocol through PipeWire: every sound-server test runs on both.
  if(serial)
    gtest_discover_tests(${name}
      TEST_PREFIX "${name}.pipewire."
      TEST_LIST ${name}_pipewire_tests
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} RUN_SERIAL TRUE)
  endif()
  # Labels and environments are lists, which the discovery's generated script would split into stray
  # properties: they are set by a script that runs after it, over the names it discovered.
  set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${labels_script}"
       "if(${name}_plain_tests)\n"
       "  set_tests_properties(\${${name}_plain_tests} PROPERTIES LABELS \"${name};${ARG_LABELS}\"\n"
       "    ENVIRONMENT \"${ARG_ENVIRONMENT}\")\n"
       "endif()\n"
       "if(${name}_pipewire_tests)\n"
       "  set_tests_properties(\${${name}_pipewire_tests} PROPERTIES LABELS \"${name};${ARG_LABELS};pipewire\"\n"
       "    ENVIRONMENT \"${ARG_ENVIRONMENT};TONWICK_TEST_SOUND_SERVER=pipewire\")\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
endfunction()
