# The manifest over folders that answer slowly or never. The program carries its own stat,
# fstatat, opendir and readdir (a stand-in for a hung network mount that also counts what is
# read), so that no preload is needed and sanitizer builds run it alike.
ov_add_gtest(NAME clipboard_hung_path_tests LABEL clipboard
  SOURCES hung_paths_test.cpp path_stall_shim.c
  LIBS ov_clipboard ov_transfer ov_platform_fake ${CMAKE_DL_LIBS})
