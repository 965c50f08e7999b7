# The storage boundary: interfaces, plugin loading, connection pool, scoped transaction.
list(APPEND TARVEX_CORE_SOURCES
  storage_enums.h bs_history.h plugin_errors.h
  idatabase_factory.h idatabase.h idb_backuper.h
  iultr_repository.h idlapp_repository.h idev_repository.h ibs_repository.h
  iclient_repository.h istation_history_repository.h istation_stats_repository.h
  istat_repository.h iserver_state_repository.h
  plugin_loading.cpp program_folder.cpp program_folder.h
  pooled_connection.cpp pooled_connection.h
  scope_transaction.cpp scope_transaction.h)
