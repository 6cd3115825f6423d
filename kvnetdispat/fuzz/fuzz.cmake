# The libFuzzer target for request decoding, built with clang-14 whatever compiler builds
# the rest, and run for a bounded time by the test suite.
find_program(TIDEGATE_FUZZ_CLANGXX NAMES clang++-14)
if(NOT TIDEGATE_FUZZ_CLANGXX)
  if(TIDEGATE_FUZZ)
    message(FATAL_ERROR "TIDEGATE_FUZZ needs clang++-14")
  endif()
  message(STATUS "clang++-14 not found: the kvnetdispat request fuzzer is not built")
  return()
endif()

file(GLOB kvnetdispat_fuzz_headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/core/*.h ${CMAKE_CURRENT_SOURCE_DIR}/include/*.h)
set(kvnetdispat_fuzzer ${CMAKE_CURRENT_BINARY_DIR}/fuzz/request_fuzzer)
add_custom_command(OUTPUT ${kvnetdispat_fuzzer}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/fuzz
  COMMAND ${TIDEGATE_FUZZ_CLANGXX} -std=c++20 -g -O1 -Wall -Wextra -Werror
          -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
          -I${CMAKE_SOURCE_DIR} -I${CMAKE_CURRENT_SOURCE_DIR}/include
          ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/request_fuzzer.cpp ${kvnetdispat_core_sources}
          -o ${kvnetdispat_fuzzer}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/request_fuzzer.cpp ${kvnetdispat_core_sources} ${kvnetdispat_fuzz_headers}
  COMMENT "Building the kvnetdispat request fuzzer with clang"
  VERBATIM)
add_custom_target(kvnetdispat_request_fuzzer ALL DEPENDS ${kvnetdispat_fuzzer})

set(TIDEGATE_FUZZ_SECONDS 20 CACHE STRING "How long the suite runs the request fuzzer")
add_test(NAME kvnetdispat_request_fuzz
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/run_fuzzer.sh ${kvnetdispat_fuzzer}
          ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus ${CMAKE_CURRENT_BINARY_DIR}/fuzz/corpus-work ${TIDEGATE_FUZZ_SECONDS})
set_tests_properties(kvnetdispat_request_fuzz PROPERTIES LABELS unit TIMEOUT 120)
