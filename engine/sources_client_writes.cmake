# What the clients' commands change in the engine before they are answered: the client relations
# (which keys reach which devices and stations), the writes of devices and stations and their
# deletions (whole or refused, the records deleted kept apart), and the downlinks a command hands
# over with the verdict it answers.
list(APPEND TARVEX_ENGINE_SOURCES
  key_relations.cpp key_relations.h
  vantri_man_relations.cpp
  deleted_records.h
  downlink_entry.h
  vantri_man_writes.cpp)
