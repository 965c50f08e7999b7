# Shared models: phys and modes, catalogues, device, station, message and client records,
# signal payloads and their meta-type registration.
list(APPEND TARVEX_CORE_SOURCES
  phy.cpp phy.h
  device_catalogues.cpp device_catalogues.h
  key_context.h
  client_model.h
  entry_type.cpp entry_type.h
  ultr_model.h
  stored_ultr.h
  station_delivery.h
  ultr.cpp ultr.h
  dltr.h
  downlink_placeholder.cpp downlink_placeholder.h
  downlink_payload.cpp downlink_payload.h
  dlapp_model.cpp dlapp_model.h
  report_device.cpp report_device.h
  hb_model.h
  bs_model.cpp bs_model.h
  vantri_prot_model.h
  vantri_dev_model.cpp vantri_dev_model.h
  serving_station.cpp
  command.h
  shard.h
  pub_client_dev_model.cpp pub_client_dev_model.h
  signal_payloads.h
  save_set.h
  station_fields.h
  stat_data.h
  meta_types.cpp meta_types.h
)
