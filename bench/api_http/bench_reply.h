/* The fixed JSON reply of the HTTP server benchmark, shared by the benchmarked route and the
 * reference server. A statistics-like object of a few hundred bytes. */
#ifndef TARVEX_BENCH_REPLY_H
#define TARVEX_BENCH_REPLY_H

#define BENCH_JSON_BODY                                                                            \
    "{\n    \"devices\": 12000,\n    \"stations\": 48,\n    \"ul_last_hour\": 183204,\n"          \
    "    \"dl_last_hour\": 2210,\n    \"dl_queued\": 17,\n    \"version\": \"2.7.9\",\n"           \
    "    \"instances\": 1,\n    \"uptime_s\": 86400\n}\n"

#endif
