# The station link's deliveries into a real engine: the consumer on the harness's RabbitMQ,
# the station codec on a thread of its own, and the radio tests' engine and recorder. The
# deferred calls get the radio folder as text now (a deferred call reads variables only
# when it runs).
get_filename_component(_radio_dir ${CMAKE_CURRENT_LIST_DIR}/../radio ABSOLUTE)
if(TARGET tarvex_broker AND TARGET tarvex_codecs)
  list(APPEND group_sources ${_radio_dir}/radio_support.cpp)
  set(extra tarvex_codecs tarvex_broker_test_support)
  cmake_language(EVAL CODE "
    cmake_language(DEFER CALL target_include_directories engine_station_link_tests PRIVATE [[${_radio_dir}]])
    cmake_language(DEFER CALL set_tests_properties engine_station_link_tests PROPERTIES
                   FIXTURES_REQUIRED rabbitmq RESOURCE_LOCK rabbitmq)")
else()
  set(group_sources)
endif()
