list(APPEND K7T_CORE_SOURCES
  read_frm/read_image.cpp read_frm/read_image.h
)
list(APPEND K7T_UI_SOURCES
  read_frm/read_frm.cpp read_frm/read_frm.h read_frm/read_frm.ui
)
