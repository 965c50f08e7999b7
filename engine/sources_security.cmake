# Radio security: ciphers, checksums, the preamble generator and the device-side packet checks.
list(APPEND TARVEX_ENGINE_SOURCES
    firmware_constants.h
    magma.cpp magma.h
    xtea.cpp xtea.h
    crc.cpp crc.h
    preamble.cpp preamble.h
    packet_checks.cpp packet_checks.h)
