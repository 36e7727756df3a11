list(APPEND K7T_DEVSIM_SOURCES
  devsim/device_model.cpp devsim/device_model.h
  devsim/pty_runner.cpp devsim/pty_runner.h
  devsim/service_mode.cpp devsim/service_mode.h
  devsim/service_options.cpp devsim/service_options.h
)
