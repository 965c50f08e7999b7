# The radio engine's front VantriMan and its parts: the registry of devices and stations, the
# uplink and downlink roads, the save batches, station heartbeats, rating passes, storage
# questions and the stored mark; the device engine VantriDev with its host interface, the
# station object bs and the engine access from other threads.
list(APPEND TARVEX_ENGINE_SOURCES
    engine_access.h
    vantri_device_host.h
    device_storage_state.h
    hex_id.h
    save_batch.h
    save_batches.cpp save_batches.h
    device_registry.cpp device_registry.h
    unknown_devices.h
    uplink_road.cpp uplink_road.h
    downlink_road.cpp downlink_road.h
    downlink_ids.cpp downlink_ids.h
    station_heartbeats.cpp station_heartbeats.h
    rating_passes.cpp rating_passes.h
    storage_questions.cpp storage_questions.h
    bs.cpp bs.h
    station_ranking.cpp station_ranking.h
    copy_window.cpp copy_window.h
    operator_key_rule.cpp operator_key_rule.h
    vantri_dev.cpp vantri_dev_downlink.cpp vantri_dev_writes.cpp vantri_dev.h
    vantri_man.cpp vantri_man_api.cpp vantri_man_stations.cpp vantri_man_stored_mark.cpp vantri_man.h
    stored_mark.h)
