# Batch runs against offline runs, and the cache-aware streaming encoder.
orvel_add_gtest(parakeet_batch ${CMAKE_CURRENT_LIST_DIR}/test_batch.cpp)
target_link_libraries(parakeet_batch PRIVATE orvel_parakeet_fixture)
orvel_add_gtest(parakeet_stream_cache ${CMAKE_CURRENT_LIST_DIR}/test_stream_cache.cpp)
target_link_libraries(parakeet_stream_cache PRIVATE orvel_parakeet_fixture)
# Compared with the offline encoder to 1e-5: the soft-max attention path.
set_tests_properties(parakeet_stream_cache PROPERTIES ENVIRONMENT "ORVEL_NO_FLASH=1")
