list(APPEND K7T_UI_SOURCES
  radio/radio.cpp radio/radio.h radio/radio.ui
)
