# The door through which the commands and the APIs reach the engine, and its implementation
# over VantriMan.
list(APPEND TARVEX_ENGINE_SOURCES
  engine_api.h
  operator_writes.h
  vantri_man_door.cpp vantri_man_door.h
  downlink_request_checks.cpp downlink_request_checks.h
  prot_state_json.cpp prot_state_json.h
)
