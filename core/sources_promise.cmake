# Our promise helper: values and errors that arrive later, across threads.
list(APPEND TARVEX_CORE_SOURCES
    promise.h
    promise_errors.h
    promise_pool.h
    promise_signal.h
    promise_thread.cpp promise_thread.h
    task_inbox.cpp task_inbox.h)
