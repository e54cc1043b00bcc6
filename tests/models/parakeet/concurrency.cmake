# Sessions and models on several threads at once, and the accel backend
# against the CPU backend alone. The ThreadSanitizer build of CI runs it.
orvel_add_gtest(parakeet_concurrency ${CMAKE_CURRENT_LIST_DIR}/test_concurrency.cpp)
target_link_libraries(parakeet_concurrency PRIVATE orvel_parakeet_fixture)
