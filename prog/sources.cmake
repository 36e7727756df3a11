list(APPEND K7T_CORE_SOURCES
  prog/prog.cpp prog/prog.h
)
