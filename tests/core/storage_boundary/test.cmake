# The test plugins of the loading tests: a good one, one that reports the version of the
# interfaces before these (1.4_1536), and a library that is no plugin at all. The tests copy
# them into directories under the names they need.
set(TARVEX_TEST_PLUGIN_DIR ${CMAKE_BINARY_DIR}/test_plugins)
set(_plugins ${CMAKE_CURRENT_LIST_DIR}/plugins)
foreach(kind good archaic)
  add_library(storax_test_${kind} MODULE ${_plugins}/test_factory_plugin.cpp)
  target_link_libraries(storax_test_${kind} PRIVATE Qt5::Core)
  target_include_directories(storax_test_${kind} PRIVATE ${PROJECT_SOURCE_DIR}/core)
  set_target_properties(storax_test_${kind} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${TARVEX_TEST_PLUGIN_DIR})
endforeach()
# The fake instances throw the shared storage errors, so the plugins compile them in.
target_sources(storax_test_good PRIVATE ${PROJECT_SOURCE_DIR}/core/exceptions.cpp)
target_sources(storax_test_archaic PRIVATE ${PROJECT_SOURCE_DIR}/core/exceptions.cpp)
target_compile_definitions(storax_test_good PRIVATE TEST_PLUGIN_VERSION="1.4_1539")
target_compile_definitions(storax_test_archaic PRIVATE TEST_PLUGIN_VERSION="1.4_1536")
add_library(storax_test_not_plugin MODULE ${_plugins}/not_a_plugin.cpp)
set_target_properties(storax_test_not_plugin PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${TARVEX_TEST_PLUGIN_DIR})
# The loading tests also open the real plugin built next to the program.
cmake_language(DEFER CALL add_dependencies core_storage_boundary_tests
               storax_test_good storax_test_archaic storax_test_not_plugin storax_sqlite)
