# The real player on real multicast sockets in a namespace of its own: source-specific entries,
# many groups on one port, the joining interface. The program runs without the exit-time leak
# check (its pipelines are checked by their own tests); the test's own process keeps it.
add_executable(test_tilu_multicast ${CMAKE_CURRENT_LIST_DIR}/test_tilu_multicast.cpp)
target_link_libraries(test_tilu_multicast PRIVATE tilu_test_support GTest::gtest)
add_dependencies(test_tilu_multicast tilu)
list(TRANSFORM TILU_TEST_ENV REPLACE "detect_leaks=1" "detect_leaks=0" OUTPUT_VARIABLE multicast_env)
add_test(NAME test_tilu_multicast COMMAND test_tilu_multicast)
set_tests_properties(test_tilu_multicast PROPERTIES ENVIRONMENT "${multicast_env}" TIMEOUT 600)
