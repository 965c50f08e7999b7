# Settings, logs, the exception family, the doubling wait between tries and the heap given back.
list(APPEND TARVEX_CORE_SOURCES
    exceptions.cpp exceptions.h
    settings_records.h
    environment.cpp environment.h
    message_size_limit.cpp message_size_limit.h process_limit.h
    logger.cpp logger.h
    open_file_limit.cpp open_file_limit.h
    log_quote.h
    doubling_delay.h
    heap_release.cpp heap_release.h)
