# Offline runs end to end and the transcript built from decoded tokens.
orvel_add_gtest(parakeet_run ${CMAKE_CURRENT_LIST_DIR}/test_run.cpp)
target_link_libraries(parakeet_run PRIVATE orvel_parakeet_fixture)
orvel_add_gtest(parakeet_transcript ${CMAKE_CURRENT_LIST_DIR}/test_transcript.cpp)
target_link_libraries(parakeet_transcript PRIVATE orvel_parakeet_fixture)
orvel_add_gtest(parakeet_long_audio ${CMAKE_CURRENT_LIST_DIR}/test_long_audio.cpp)
target_link_libraries(parakeet_long_audio PRIVATE orvel_parakeet_fixture)
