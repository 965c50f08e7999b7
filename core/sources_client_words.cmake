# What more than one subsystem reads of a client's words: the keys of an "api_key" text, and
# the AMQP short string every name and routing key on the broker is carried in.
list(APPEND TARVEX_CORE_SOURCES
    api_key_list.cpp api_key_list.h
    amqp_short_string.h)
