# Tests of CRotunda alone: geometry, frames and the reply reader, the
# connection layer, motion and completion. The controller's source is
# compiled in directly so these tests build without the rest of the driver.
set(ROTUNDA_CONTROLLER_TESTS
  ${CMAKE_CURRENT_SOURCE_DIR}/controller_alloc_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/controller_connection_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/controller_drain_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/controller_frames_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/controller_geometry_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/controller_motion_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/controller_reader_test.cpp
)
add_executable(controller_tests ${PROJECT_SOURCE_DIR}/src/plugin/rotundaII.cpp ${ROTUNDA_CONTROLLER_TESTS})
target_link_libraries(controller_tests PRIVATE GTest::gtest_main rotunda_test_support rotunda_profile rotunda_protocol rotunda_warnings)
gtest_discover_tests(controller_tests)
