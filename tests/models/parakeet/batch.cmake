# Batch runs against offline runs, and the cache-aware streaming encoder.
orvel_add_gtest(parakeet_batch ${CMAKE_CURRENT_LIST_DIR}/test_batch.cpp)
target_link_libraries(parakeet_batch PRIVATE orvel_parakeet_fixture)
orvel_add_gtest(parakeet_stream_cache ${CMAKE_CURRENT_LIST_DIR}/test_stream_cache.cpp)
target_link_libraries(parakeet_stream_cache PRIVATE orvel_parakeet_fixture)
# Compared with the offline encoder to 1e-5: the soft-max attention path.
set_tests_properties(parakeet_stream_cache PROPERTIES ENVIRONMENT
  "ORVEL_TEST_TMP=${CMAKE_CURRENT_BINARY_DIR}/tmp;ORVEL_NO_FLASH=1")

# With tensor dumps on, chunks attend through the channel cache; the dump
# directory is read once per process, hence a process of its own.
add_executable(parakeet_stream_cache_dumps ${CMAKE_CURRENT_LIST_DIR}/test_stream_cache.cpp)
target_link_libraries(parakeet_stream_cache_dumps PRIVATE orvel_test_support GTest::gtest_main orvel_parakeet_fixture)
add_test(NAME parakeet_stream_cache_dumps COMMAND parakeet_stream_cache_dumps --gtest_filter=ParakeetStreamCacheDumps.*)
set_tests_properties(parakeet_stream_cache_dumps PROPERTIES ENVIRONMENT
  "ORVEL_TEST_TMP=${CMAKE_CURRENT_BINARY_DIR}/tmp;ORVEL_NO_FLASH=1;ORVEL_DUMP_DIR=${CMAKE_CURRENT_BINARY_DIR}/stream_cache_dumps")
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/stream_cache_dumps)
