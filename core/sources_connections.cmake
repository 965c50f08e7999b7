# What the servers share at their doors: the caps on open connections and the refusal line.
list(APPEND TARVEX_CORE_SOURCES
    connection_quota.cpp connection_quota.h
    rate_limited_report.h rate_limited_line.cpp rate_limited_line.h
    peer_address.cpp peer_address.h
    descriptor_budget.cpp descriptor_budget.h
    accept_pause.cpp accept_pause.h
    listen_backlog.cpp listen_backlog.h
    connection_gate.cpp connection_gate.h)
