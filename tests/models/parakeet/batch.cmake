# Batch runs against offline runs, and the cache-aware streaming encoder.
orvel_add_gtest(parakeet_batch ${CMAKE_CURRENT_LIST_DIR}/test_batch.cpp)
target_link_libraries(parakeet_batch PRIVATE orvel_parakeet_fixture)
