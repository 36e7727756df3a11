list(APPEND K7T_CORE_SOURCES
  link/checksums.cpp link/checksums.h
  link/device_image.cpp link/device_image.h
  link/link_clock.cpp link/link_clock.h
  link/sim_peer.h
  link/virtual_cables.cpp link/virtual_cables.h
  link/cable_timing.cpp link/cable_timing.h
  link/latency_timer.cpp link/latency_timer.h
  link/ftd2xx.cpp link/ftd2xx.h link/cable_driver.h
  link/serial_cable_driver.cpp link/serial_cable_driver.h
  link/sim_cable_driver.cpp link/sim_cable_driver.h
  link/log_masking.cpp link/log_masking.h
  link/ftdi_controller.cpp link/ftdi_controller.h
)
