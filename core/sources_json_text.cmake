# JSON texts written as Qt writes them, without its document model, and their sizes counted without writing them.
list(APPEND TARVEX_CORE_SOURCES
  json_value_text.cpp json_value_text.h
  json_object_text.cpp json_object_text.h
  json_indented_text.cpp json_indented_text.h
  json_written_size.cpp json_written_size.h
)
