# What a command changes in the engine is done before it is answered: client relations, the
# downlinks answered an id, deletions, records stored by another program, the time-sync lock.
tarvex_add_test(app_access_changes_tests SOURCES access_changes_test.cpp LIBS tarvex_app_client_support BROKER
  TIMEOUT 400)
add_dependencies(app_access_changes_tests tarvex storax_sqlite)
tarvex_add_test(app_answered_downlinks_tests SOURCES answered_downlinks_test.cpp LIBS tarvex_app_client_support BROKER
  TIMEOUT 400)
add_dependencies(app_answered_downlinks_tests tarvex storax_sqlite)
tarvex_add_test(app_named_records_tests SOURCES named_records_test.cpp LIBS tarvex_app_client_support BROKER
  TIMEOUT 400)
add_dependencies(app_named_records_tests tarvex storax_sqlite)
tarvex_add_test(app_time_sync_lock_tests SOURCES time_sync_lock_test.cpp LIBS tarvex_app_client_support BROKER
  TIMEOUT 400)
add_dependencies(app_time_sync_lock_tests tarvex storax_sqlite)
