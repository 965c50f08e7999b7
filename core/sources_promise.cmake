# Our promise helper: values and errors that arrive later, across threads; and the thread
# hand-overs it stands on, made visible to the race checker.
list(APPEND TARVEX_CORE_SOURCES
    promise.h
    promise_errors.h
    promise_pool.h
    pool_start.h
    promise_signal.h
    promise_thread.cpp promise_thread.h
    task_inbox.cpp task_inbox.h
    queued_call.h
    queued_connection.h
    race_annotations.h)
