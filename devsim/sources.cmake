list(APPEND K7T_DEVSIM_SOURCES
  devsim/device_model.cpp devsim/device_model.h
)
