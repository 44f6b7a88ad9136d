# Project-wide build helpers. Every target of ours goes through one of these
# functions, so flags, sanitizers and test labels are decided in one place.

if(ELD_SANITIZE STREQUAL "address")
  set(ELD_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(ELD_SANITIZE STREQUAL "thread")
  set(ELD_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT ELD_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ELD_SANITIZE must be empty, 'address' or 'thread'")
else()
  set(ELD_SANITIZE_FLAGS "")
endif()

# Optimisation and debug information. Line tables (-g1) are enough for stack
# traces and crash reports; full debug information doubles compile times.
# Sanitizer builds use -O1, as the sanitizers recommend.
if(ELD_SANITIZE_FLAGS)
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
else()
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
endif()

# Warnings and sanitizer flags for one of our own targets. Code in a tests
# folder (test programs and their support libraries) is built with -Og and no
# debug information: it compiles several times faster, and the code under test
# keeps the optimisation of its own library.
function(eld_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "/tests(/|$)")
    target_compile_options(${target} PRIVATE -Og -g0)
  endif()
  if(ELD_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(ELD_SANITIZE_FLAGS)
    target_compile_options(${target} PRIVATE ${ELD_SANITIZE_FLAGS})
    target_link_options(${target} PRIVATE ${ELD_SANITIZE_FLAGS})
  endif()
endfunction()

# A static library of ours (platform layer, core library, online engine...).
# Built position-independent so it can be linked into the shared deliverables.
function(eld_static_library target)
  add_library(${target} STATIC ${ARGN})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  eld_target_defaults(${target})
endfunction()

# The link rules of every shared deliverable (Fettle, KVXFettle, Renewer):
# each carries its own copy of the core library, exports only its entry points
# and is never really unloaded, so the signal handlers and thread-exit hooks it
# installs never point into unmapped code.
function(eld_deliverable_library target)
  target_compile_options(${target} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)
  target_link_options(${target} PRIVATE
    -Wl,--exclude-libs,ALL -Wl,-Bsymbolic -Wl,-z,nodelete -Wl,--no-undefined)
  eld_target_defaults(${target})
endfunction()

# eld_add_gtest(<name> SOURCES ... [LIBS ...] [GUI] [TIMEOUT s]
#               [CONCURRENCY <gtest filter>] [ENV VAR=value ...])
# Builds one GoogleTest program named <name>_tests and registers it as the
# CTest test <name>. GUI marks tests that need Qt (they are left out of the
# sanitizer builds). CONCURRENCY registers a second CTest test,
# <name>_concurrency, that runs only the cases matching the filter and carries
# the label "concurrency" for the ThreadSanitizer build.
function(eld_add_gtest name)
  cmake_parse_arguments(T "GUI" "TIMEOUT;CONCURRENCY" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(exe ${name}_tests)
  add_executable(${exe} ${T_SOURCES})
  target_link_libraries(${exe} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  eld_target_defaults(${exe})
  # The sources of one test program are compiled as one unit: most of their
  # compile time is spent in the same headers (GoogleTest, the standard library,
  # Qt), which one unit parses once. So names in the anonymous namespaces of one
  # program's sources must differ; shared helpers go into a support header.
  set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  set(env "ELD_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR};ELD_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(T_GUI)
    list(APPEND env "QT_QPA_PLATFORM=offscreen")
  endif()
  list(APPEND env ${T_ENV})
  add_test(NAME ${name} COMMAND ${exe})
  set(labels unit)
  if(T_GUI)
    set(labels gui)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}" ENVIRONMENT "${env}")
  set_property(GLOBAL APPEND PROPERTY ELD_ALL_TEST_TARGETS ${exe})
  if(NOT T_GUI)
    set_property(GLOBAL APPEND PROPERTY ELD_NONGUI_TEST_TARGETS ${exe})
  endif()
  if(T_CONCURRENCY)
    add_test(NAME ${name}_concurrency COMMAND ${exe} --gtest_filter=${T_CONCURRENCY})
    set_tests_properties(${name}_concurrency PROPERTIES
      TIMEOUT ${T_TIMEOUT} LABELS concurrency ENVIRONMENT "${env}")
    set_property(GLOBAL APPEND PROPERTY ELD_CONCURRENCY_TEST_TARGETS ${exe})
  endif()
endfunction()

# Targets that build just what one test configuration runs, so the CI script
# never builds more than it needs: eld_nongui_tests for the ASan+UBSan build,
# eld_concurrency_tests for the ThreadSanitizer build.
function(eld_finish_test_groups)
  foreach(group nongui concurrency all)
    string(TOUPPER ${group} upper)
    get_property(targets GLOBAL PROPERTY ELD_${upper}_TEST_TARGETS)
    get_property(extra GLOBAL PROPERTY ELD_${upper}_TEST_DEPENDS)
    add_custom_target(eld_${group}_tests)
    if(targets OR extra)
      add_dependencies(eld_${group}_tests ${targets} ${extra})
    endif()
  endforeach()
endfunction()

find_package(Threads REQUIRED)

# eld_embed_file(<output.cpp> <input file> <function name>)
# Generates, at build time, a source defining `std::span<const uint8_t>
# <function name>()` that returns the bytes of the input file, and rebuilds it
# whenever the file changes. Add <output.cpp> to the sources of a target.
function(eld_embed_file output input symbol)
  if(NOT EXISTS "${input}")
    message(FATAL_ERROR "eld_embed_file: ${input} does not exist")
  endif()
  add_custom_command(OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DINPUT=${input}" "-DOUTPUT=${output}" "-DSYMBOL=${symbol}"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EmbedFile.cmake"
    DEPENDS "${input}" "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EmbedFile.cmake"
    COMMENT "Embedding ${input}"
    VERBATIM)
endfunction()
