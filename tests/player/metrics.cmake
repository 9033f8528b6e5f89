# The status endpoint's answers from hand-made records (promtool checks the exposition text).
add_executable(test_tilu_metrics ${CMAKE_CURRENT_LIST_DIR}/test_tilu_metrics.cpp)
target_link_libraries(test_tilu_metrics PRIVATE tilu_core tilu_test_support GTest::gtest_main)
add_test(NAME test_tilu_metrics COMMAND test_tilu_metrics)
set_tests_properties(test_tilu_metrics PROPERTIES ENVIRONMENT "${TILU_TEST_ENV}" TIMEOUT 120)
