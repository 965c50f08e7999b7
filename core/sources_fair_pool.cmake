# The command pool shared fairly between the APIs' clients.
list(APPEND TARVEX_CORE_SOURCES
    keyed_turns.h
    fair_queue.h
    recent_use.cpp recent_use.h
    fair_pool.cpp fair_pool.h
    fair_clients.cpp fair_clients.h
    client_shares.cpp client_shares.h)
