# The radio registry: VantriMan, the device engine VantriDev, the station object bs and the
# engine access from other threads.
list(APPEND TARVEX_ENGINE_SOURCES
    engine_access.h
    vantri_device_host.h
    device_storage_state.h
    hex_id.h
    save_batch.h
    save_batches.cpp save_batches.h
    bs.cpp bs.h
    vantri_dev.cpp vantri_dev_downlink.cpp vantri_dev.h
    vantri_man.cpp vantri_man_api.cpp vantri_man_downlink.cpp vantri_man.h)
