# The real player's status endpoint, and a real Prometheus scraping two walls. The program runs
# without the exit-time leak check (its records are checked by their own tests).
add_executable(test_tilu_status ${CMAKE_CURRENT_LIST_DIR}/test_tilu_status.cpp)
pkg_check_modules(STATUS_JSON REQUIRED IMPORTED_TARGET json-glib-1.0)
target_link_libraries(test_tilu_status PRIVATE tilu_test_support PkgConfig::GIO PkgConfig::STATUS_JSON GTest::gtest)
add_dependencies(test_tilu_status tilu)
list(TRANSFORM TILU_TEST_ENV REPLACE "detect_leaks=1" "detect_leaks=0" OUTPUT_VARIABLE status_env)
add_test(NAME test_tilu_status COMMAND test_tilu_status)
set_tests_properties(test_tilu_status PROPERTIES ENVIRONMENT "${status_env}" TIMEOUT 900)
