# The prediction network, joint and greedy decoders.
orvel_add_gtest(parakeet_pred_joint ${CMAKE_CURRENT_LIST_DIR}/test_pred_joint.cpp)
orvel_add_gtest(parakeet_decoder ${CMAKE_CURRENT_LIST_DIR}/test_decoder.cpp)
orvel_add_gtest(parakeet_decoder_dumps ${CMAKE_CURRENT_LIST_DIR}/test_decoder_dumps.cpp)
