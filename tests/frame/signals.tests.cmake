# The signals that end the process: received by one watcher thread, a second one or a stuck
# ending cutting the ending short.
ov_add_gtest(NAME frame_ending_signals_tests LABEL ui
  SOURCES ending_signals_test.cpp
  LIBS ov_startup)
