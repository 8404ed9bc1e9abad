# Helpers shared by every folder: protobuf libraries, tests, fuzz targets, benchmarks.

# gbs_protobuf_library(<target> PROTOS a.proto b.proto [IMPORT_DIRS dir...] [LIBS ...])
# Generates C++ (with generic services when the .proto asks for them) into the build tree.
function(gbs_protobuf_library target)
  cmake_parse_arguments(A "" "" "PROTOS;IMPORT_DIRS;LIBS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/pb)
  file(MAKE_DIRECTORY ${out})
  set(import_args -I${CMAKE_CURRENT_SOURCE_DIR})
  foreach(d ${A_IMPORT_DIRS})
    list(APPEND import_args -I${d})
  endforeach()
  set(srcs)
  foreach(p ${A_PROTOS})
    get_filename_component(abs ${p} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${abs})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    list(APPEND srcs ${out}/${stem}.pb.cc)
    add_custom_command(
      OUTPUT ${out}/${stem}.pb.cc ${out}/${stem}.pb.h
      COMMAND protobuf::protoc --cpp_out=${out} ${import_args} ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "protoc ${rel}" VERBATIM)
  endforeach()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${out})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${A_LIBS})
  # generated code is not ours to keep warning-clean
  target_compile_options(${target} PRIVATE -w)
endfunction()

# gbs_add_test(<name> LABEL <area> [tsan] SOURCES ... [LIBS ...] [TIMEOUT s])
# A GoogleTest executable registered as one CTest test with its labels. Label "tsan" (with
# add_dependencies(tsan_tests <name>)) runs it again under ThreadSanitizer; it is meant for the
# threading tests only (of the libraries and the node), since the sanitized build makes just their
# executables.
function(gbs_add_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "LABEL;SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABEL}" TIMEOUT ${A_TIMEOUT})
endfunction()

# gbs_add_fuzzer(<name> SOURCES ... [LIBS ...] [CORPUS dir])
# With FUZZ=ON: a libFuzzer binary run for a short time by CTest. Otherwise the same entry point
# linked with a standalone driver that replays the corpus and a bounded number of mutations.
function(gbs_add_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(FUZZ)
    add_executable(${name} ${A_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/fuzz_driver.cpp)
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzz_targets ${name})
  set(corpus)
  if(A_CORPUS)
    set(corpus ${A_CORPUS})
  endif()
  if(FUZZ)
    set(work ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus)
    file(MAKE_DIRECTORY ${work})
    add_test(NAME ${name} COMMAND ${name} -max_total_time=20 -rss_limit_mb=2048 ${work} ${corpus})
  else()
    add_test(NAME ${name} COMMAND ${name} ${corpus})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

# gbs_add_bench(<area> SOURCES ... [LIBS ...]) -> build/bin/bench-<area>
function(gbs_add_bench area)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(bench-${area} ${A_SOURCES})
  target_link_libraries(bench-${area} PRIVATE ${A_LIBS})
endfunction()

# gbs_add_subfolders(): add_subdirectory for every folder below the current one with a CMakeLists.txt.
function(gbs_add_subfolders)
  file(GLOB folders LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(folder ${folders})
    if(IS_DIRECTORY ${folder} AND EXISTS ${folder}/CMakeLists.txt)
      add_subdirectory(${folder})
    endif()
  endforeach()
endfunction()

# gbs_add_sipp_tests(<prefix> <harness target>): <prefix>_u1 and <prefix>_t1 run run_sipp.sh of the
# current folder (every scenario of its sipp/ folder against the harness) over UDP and TCP, label sip.
function(gbs_add_sipp_tests prefix harness)
  find_program(SIPP_PROGRAM sipp)
  if(NOT SIPP_PROGRAM OR NOT TARGET ${harness})
    return()
  endif()
  foreach(transport u1 t1)
    add_test(NAME ${prefix}_${transport}
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run_sipp.sh $<TARGET_FILE:${harness}> ${transport}
                     ${CMAKE_CURRENT_SOURCE_DIR}/sipp)
    set_tests_properties(${prefix}_${transport} PROPERTIES LABELS sip TIMEOUT 180)
  endforeach()
endfunction()
