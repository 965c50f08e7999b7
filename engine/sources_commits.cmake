# The commands' writes answered once storage has committed them: the engine's waiters on the
# commits of what the commands changed, and the refusal they are answered while storage
# refuses writes.
list(APPEND TARVEX_ENGINE_SOURCES
  command_commits.cpp command_commits.h
  commit_refused.h
  vantri_man_commits.cpp)
