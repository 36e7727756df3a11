list(APPEND K7T_UI_SOURCES
  ctrlForm/ctrlForm.cpp ctrlForm/ctrlForm.h ctrlForm/ctrlForm.ui
)
