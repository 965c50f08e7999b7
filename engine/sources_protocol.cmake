# The device protocol engine: packet windows, uplink parsing and assembly, system packets,
# downlink cutting, the task timer, acknowledgements and retries, and the phy timings.
list(APPEND TARVEX_ENGINE_SOURCES
    phy_timings.cpp phy_timings.h
    vantri_device_port.h
    vantri_prot_packet.h
    vantri_prot_state.h
    vantri_prot_timer.h
    vantri_prot_window.h
    vantri_prot.cpp vantri_prot.h
    vantri_prot_uplink_context.h
    vantri_prot_uplink.cpp
    vantri_prot_system.cpp
    vantri_prot_assembly.cpp
    vantri_prot_downlink.cpp
    vantri_prot_tasks.cpp
    vantri_prot_acks.cpp)
