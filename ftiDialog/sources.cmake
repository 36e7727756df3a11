list(APPEND K7T_UI_SOURCES
  ftiDialog/ftiDialog.cpp ftiDialog/ftiDialog.h ftiDialog/ftiDialog.ui
)
