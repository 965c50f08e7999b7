# The HTTP API over the server layer: parsers, route table, token check, replies and routes
# with real clients. The clients of the server tests (curl, Python, raw sockets) are shared.
set(extra tarvex_http_api)
# Paths expanded now; the calls run once the test target exists.
set(_server_tests ${CMAKE_CURRENT_LIST_DIR}/../../http_server/server)
cmake_language(EVAL CODE "
  cmake_language(DEFER CALL target_sources api_http_api_tests PRIVATE ${_server_tests}/server_fixture.cpp)
  cmake_language(DEFER CALL target_include_directories api_http_api_tests PRIVATE ${_server_tests})")
