# Tests of HxDome (construction, link, dome operations, settings dialog,
# calibration), of the dialog description file and of the built plug-in
# library (exported symbols, loading it the way a host does).
find_package(pugixml REQUIRED)

set(ROTUNDA_DRIVER_TESTS
  ${CMAKE_CURRENT_SOURCE_DIR}/driver_calibration_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/driver_dialog_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/driver_dome_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/driver_link_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/driver_object_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/driver_ui_file_test.cpp
)
add_executable(driver_tests ${ROTUNDA_DRIVER_TESTS})
target_link_libraries(driver_tests PRIVATE rotunda_driver rotunda_test_support GTest::gtest_main
                      pugixml::pugixml ${CMAKE_DL_LIBS} rotunda_warnings)
target_compile_definitions(driver_tests PRIVATE
  ROTUNDA_PLUGIN_PATH="$<TARGET_FILE:rotundaII>"
  ROTUNDA_UI_PATH="${PROJECT_SOURCE_DIR}/src/plugin/rotundaII.ui")
# The library tests inspect and load the built plug-in.
add_dependencies(driver_tests rotundaII)
gtest_discover_tests(driver_tests)
