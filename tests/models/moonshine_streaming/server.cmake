# orvel-server over a Moonshine Streaming model, from a Python client.
add_executable(orvel-make-mss-stream-fixture ${CMAKE_CURRENT_LIST_DIR}/make_stream_fixture.cpp)
target_link_libraries(orvel-make-mss-stream-fixture PRIVATE orvel_mss_fixture)
set_target_properties(orvel-make-mss-stream-fixture PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

orvel_add_py_test(moonshine_streaming_server test_stream_server.py)
set_tests_properties(moonshine_streaming_server PROPERTIES DEPENDS "orvel-server;orvel-make-mss-stream-fixture")
