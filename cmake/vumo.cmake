# Shared build helpers: dependency lookup, flavour flags, and one-line library and
# test declarations so every folder's CMakeLists.txt stays a few lines long.

# Points an imported library target at its static archive (found by file name) and adds
# what the archive needs from elsewhere.
function(vumo_link_static target archive)
  find_library(path NAMES ${archive} REQUIRED NO_CACHE)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${path}")
  get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
  if(configs)
    foreach(config IN LISTS configs)
      set_target_properties(${target} PROPERTIES IMPORTED_LOCATION_${config} "${path}")
    endforeach()
  endif()
  set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
endfunction()

macro(vumo_find_dependencies)
  find_package(PkgConfig REQUIRED)
  find_package(Threads REQUIRED)
  find_package(Protobuf REQUIRED)
  find_package(SQLiteCpp REQUIRED)
  find_package(SQLite3 REQUIRED)
  find_package(yaml-cpp REQUIRED)
  find_package(CLI11 CONFIG REQUIRED)
  find_package(nlohmann_json REQUIRED)
  find_package(CURL REQUIRED)
  find_package(prometheus-cpp CONFIG REQUIRED)
  find_package(fmt REQUIRED)
  find_package(ICU COMPONENTS uc i18n REQUIRED)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  if(VUMO_STATIC_LIBS)
    # Only the parts of these libraries the node uses end up in it, and it maps and
    # relocates five shared objects fewer: about 2 MB less resident memory at idle.
    # The schema is generated for protobuf's lite runtime, so only its archive is linked.
    vumo_link_static(protobuf::libprotobuf-lite libprotobuf-lite.a Threads::Threads)
    vumo_link_static(SQLite::SQLite3 libsqlite3.a ${CMAKE_DL_LIBS} m Threads::Threads)
    vumo_link_static(yaml-cpp libyaml-cpp.a)
    find_library(VUMO_ICU_DATA_ARCHIVE NAMES libicudata.a REQUIRED)
    vumo_link_static(ICU::uc libicuuc.a ${VUMO_ICU_DATA_ARCHIVE} ${CMAKE_DL_LIBS} Threads::Threads)
    # pkg-config names RE2's shared object; its archive needs nothing but threads.
    find_library(VUMO_RE2_ARCHIVE NAMES libre2.a REQUIRED)
    set_target_properties(PkgConfig::RE2 PROPERTIES
      INTERFACE_LINK_LIBRARIES "${VUMO_RE2_ARCHIVE};Threads::Threads")
    add_compile_options(-ffunction-sections -fdata-sections)
    add_link_options(LINKER:--as-needed LINKER:--gc-sections)
  endif()
  if(VUMO_TESTS)
    find_package(GTest REQUIRED)
  endif()
  if(VUMO_BENCH)
    find_package(benchmark REQUIRED)
  endif()
endmacro()

# A designated initializer leaves the members it does not name at their defaults on
# purpose; GCC 12 still warns of each as a missing initializer.
set(VUMO_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(VUMO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VUMO_TSAN)
  # Debian's libprotobuf is built without ThreadSanitizer. That matters only to the full
  # runtime's reflective map fields, which grow two members under __SANITIZE_THREAD__; the
  # schema's lite code uses the lite map fields, whose layout does not depend on it.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(VUMO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# vumo_library(<name> SOURCES ... DEPS ...): a static library whose headers sit beside
# its sources; everything includes from the repository root ("packages/base/error.h").
function(vumo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    # Header-only so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${VUMO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# vumo_test(<name> SOURCES ... DEPS ... [LABELS ...]): one GoogleTest executable, its
# cases registered with ctest. LABELS lets CI pick suites (the "tsan" label runs in the
# ThreadSanitizer build).
function(vumo_test name)
  if(NOT VUMO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VUMO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
endfunction()

# vumo_bench(<name> SOURCES ... DEPS ...): a Google Benchmark executable.
function(vumo_bench name)
  if(NOT VUMO_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# vumo_package(<name> DEPS ... [TEST_DEPS ...] [TEST_LABELS ...]): the usual folder: every
# *.cpp beside this CMakeLists.txt except *_test.cpp is the library <name>; every
# *_test.cpp is one test executable <name>_test linked against it.
function(vumo_package name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  vumo_library(${name} SOURCES ${srcs} DEPS ${ARG_DEPS})
  if(tests)
    vumo_test(${name}_test SOURCES ${tests} DEPS ${name} ${ARG_TEST_DEPS} LABELS ${ARG_TEST_LABELS})
  endif()
endfunction()
