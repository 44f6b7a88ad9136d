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

# Linking: gold links the test programs about three times faster than the
# default linker (a few seconds of CPU each, for some two hundred programs
# across the builds), with the same result; used wherever the toolchain has it.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=gold" ELD_HAVE_GOLD)
if(ELD_HAVE_GOLD)
  add_link_options(-fuse-ld=gold)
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
    set(compileFlags ${ELD_SANITIZE_FLAGS})
    # Test code is compiled with AddressSanitizer but without UBSan's checks,
    # which more than double its compile time (GoogleTest's templates); the
    # libraries and programs under test keep both.
    if(ELD_SANITIZE STREQUAL "address" AND CMAKE_CURRENT_SOURCE_DIR MATCHES "/tests(/|$)")
      set(compileFlags -fsanitize=address -fno-omit-frame-pointer)
    endif()
    target_compile_options(${target} PRIVATE ${compileFlags})
    target_link_options(${target} PRIVATE ${ELD_SANITIZE_FLAGS})
  endif()
endfunction()

# A static library of ours (platform layer, core library, online engine...).
# Built position-independent so it can be linked into the shared deliverables.
# Its sources are compiled eight to a unit: most of a source's compile time goes
# to the headers it includes, which one unit parses once, and the library builds
# in about a third of the time. So names with internal linkage (anonymous
# namespaces, static functions) must differ across the sources of one library.
function(eld_static_library target)
  add_library(${target} STATIC ${ARGN})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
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
  # gold's --exclude-libs passes thread-local symbols over, so a library
  # linked by it exports the core library's thread-locals: the deliverables
  # keep the default linker.
  if(ELD_HAVE_GOLD)
    target_link_options(${target} PRIVATE -fuse-ld=bfd)
  endif()
  eld_target_defaults(${target})
endfunction()

# eld_default_test_environment(<target> <list of VAR=value>)
# Gives the program a start-up step that sets the variables CTest gives it
# (ELD_TEST_SOURCE_DIR and ELD_TEST_BINARY_DIR only when not set already), so
# a test program run directly finds its sources, fixtures and settings just as
# under CTest.
function(eld_default_test_environment target entries)
  set(lines "")
  foreach(entry IN LISTS entries)
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} key)
    math(EXPR after "${eq} + 1")
    string(SUBSTRING "${entry}" ${after} -1 value)
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    # The folders may be pointed elsewhere by hand; the rest is the test's own.
    set(overwrite 1)
    if(key MATCHES "^ELD_TEST_(SOURCE|BINARY)_DIR$")
      set(overwrite 0)
    endif()
    string(APPEND lines "        setenv(\"${key}\", \"${value}\", ${overwrite});\n")
  endforeach()
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cpp")
  file(GENERATE OUTPUT "${source}" CONTENT
"// Generated by eld_default_test_environment: what CTest would set.
#include <cstdlib>
namespace {
struct DefaultTestEnvironment {
    DefaultTestEnvironment()
    {
${lines}    }
} const g_defaultTestEnvironment;
} // namespace
")
  target_sources(${target} PRIVATE "${source}")
  set_source_files_properties("${source}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# eld_deliverable_time_source(<target> <export name>)
# With ELD_TEST_HOOKS, gives a shared deliverable one more export,
# `extern "C" void <export name>(const EldTestTimeSource*)`, which installs a
# test's time source in the deliverable's own core copy (corelib/TimeSource.h;
# NULL puts the system's back). Without the option the export does not exist.
# The target must link corelib.
function(eld_deliverable_time_source target exportName)
  if(NOT ELD_TEST_HOOKS)
    return()
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_TimeSourceExport.cpp")
  file(CONFIGURE OUTPUT "${out}" CONTENT [=[
// Generated by eld_deliverable_time_source: the test hook export.
#include "corelib/TimeSource.h"

extern "C" __attribute__((visibility("default"))) void @exportName@(const EldTestTimeSource* source)
{
    CoreSetTestTimeSource(source);
}
]=] @ONLY)
  target_sources(${target} PRIVATE "${out}")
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
  # A time-out is set from the normal build's run on a busy machine; the
  # sanitizers make a program two to four times slower, so their builds give
  # each three times as long (a hang is still caught, later).
  if(ELD_SANITIZE)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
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
  eld_default_test_environment(${exe} "${env}")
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
