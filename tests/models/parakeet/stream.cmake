# Live streams: the stream entry points and buffered windows, the fixture
# writer the demo and benchmark use, and the server over the fixture.
orvel_add_gtest(parakeet_stream ${CMAKE_CURRENT_LIST_DIR}/test_stream.cpp)
target_link_libraries(parakeet_stream PRIVATE orvel_parakeet_fixture)

add_executable(orvel-make-stream-fixture ${CMAKE_CURRENT_LIST_DIR}/make_stream_fixture.cpp)
target_link_libraries(orvel-make-stream-fixture PRIVATE orvel_parakeet_fixture)
set_target_properties(orvel-make-stream-fixture PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

orvel_add_py_test(parakeet_stream_server test_stream_server.py)
set_tests_properties(parakeet_stream_server PROPERTIES DEPENDS "orvel-server;orvel-make-stream-fixture")

# The dump directory is read once per process.
orvel_add_gtest(parakeet_stream_dumps ${CMAKE_CURRENT_LIST_DIR}/test_stream_dumps.cpp)
target_link_libraries(parakeet_stream_dumps PRIVATE orvel_parakeet_fixture)
set_tests_properties(parakeet_stream_dumps PROPERTIES ENVIRONMENT
  "ORVEL_TEST_TMP=${CMAKE_CURRENT_BINARY_DIR}/tmp;ORVEL_DUMP_DIR=${CMAKE_CURRENT_BINARY_DIR}/stream_dumps")
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/stream_dumps)
