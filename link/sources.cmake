list(APPEND K7T_CORE_SOURCES
  link/checksums.cpp link/checksums.h
  link/device_image.cpp link/device_image.h
  link/link_clock.cpp link/link_clock.h
  link/sim_peer.h
  link/virtual_cables.cpp link/virtual_cables.h
)
