# The commands that read live engine state run on the device commands' fixture: the real
# storage plugin on a temporary file and a real engine built from it. The deferred calls
# get the fixture's folder as text now (a deferred call reads variables only when it runs).
get_filename_component(_fixture_dir ${CMAKE_CURRENT_LIST_DIR}/../device ABSOLUTE)
list(APPEND group_sources ${_fixture_dir}/device_command_fixture.cpp)
cmake_language(EVAL CODE "
  cmake_language(DEFER CALL target_include_directories commands_engine_state_tests PRIVATE [[${_fixture_dir}]])
  cmake_language(DEFER CALL add_dependencies commands_engine_state_tests storax_sqlite)")
